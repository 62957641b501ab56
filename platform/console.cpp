#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace platform {
namespace {

// The terminal's settings while a password is typed without echo, for the signal handler
// that puts them back.
struct termios g_savedTerminal {};
volatile sig_atomic_t g_echoOff = 0;

// The signals that end the program while it waits for the password. (A stopped job gets its
// terminal settings back from the shell.)
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back, then lets the signal end the program as it would have.
void RestoreTerminalOnSignal(int signal) {
    if (g_echoOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_echoOff = 0;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void UseStartingConsole() {
    // Standard output and error are the terminal's, or where they were redirected.
}

bool HasDesktop() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool BatchRunUsesConsole() {
    return false;
}

bool CanAskOnTerminal() {
    if (::isatty(STDIN_FILENO) == 0) {
        return false;
    }
    // tcgetpgrp fails (ENOTTY) when the terminal is not this program's controlling terminal.
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground == ::getpgrp();
}

std::optional<std::string> AskOnTerminal(const std::string& prompt, bool echo) {
    struct sigaction previous[std::size(kRestoredSignals)] = {};
    const bool hide = !echo && ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0;
    if (hide) {
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalOnSignal;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
            ::sigaction(kRestoredSignals[i], &restore, &previous[i]);
        }
        struct termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_echoOff = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // The prompt comes once the echo is off: what is typed after it is never shown.
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);

    std::string line;
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ended = true;
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }

    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_echoOff = 0;
        for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
            ::sigaction(kRestoredSignals[i], &previous[i], nullptr);
        }
    }
    // Input that ended (Ctrl-D) showed no line end, echoed or not: what follows starts on a
    // line of its own.
    if (ended) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    if (ended && line.empty()) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace platform
