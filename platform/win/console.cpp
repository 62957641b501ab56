#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace platform {
namespace {

// Whether the standard stream `which` leads somewhere (a console, a pipe, a file).
bool Leads(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points `stream` (descriptor `fd`) at the attached console.
void ToConsole(FILE* stream, int fd, DWORD which) {
    if (std::freopen("CONOUT$", "w", stream) == nullptr) {
        return;
    }
    // The C runtime may have given the stream another descriptor; code that asks by number
    // (isatty(1)) must find the console there too.
    if (::_fileno(stream) != fd) {
        ::_dup2(::_fileno(stream), fd);
    }
    ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

void EnableEscapes(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

}  // namespace

void UseStartingConsole() {
    const bool out = Leads(STD_OUTPUT_HANDLE);
    const bool err = Leads(STD_ERROR_HANDLE);
    if ((!out || !err) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!out) {
            ToConsole(stdout, 1, STD_OUTPUT_HANDLE);
        }
        if (!err) {
            ToConsole(stderr, 2, STD_ERROR_HANDLE);
        }
    }
    ::SetConsoleOutputCP(CP_UTF8);
    EnableEscapes(STD_OUTPUT_HANDLE);
    EnableEscapes(STD_ERROR_HANDLE);
}

bool HasDesktop() {
    return true;
}

bool BatchRunUsesConsole() {
    if (Leads(STD_OUTPUT_HANDLE) || Leads(STD_ERROR_HANDLE)) {
        return true;  // redirected, or a console given by the starting process
    }
    // A GUI program started from a command prompt gets no handles of its own; the prompt's
    // console is its parent's. Attaching finds it; UseStartingConsole attaches again.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) {
        return false;
    }
    ::FreeConsole();
    return true;
}

bool CanAskOnTerminal() {
    // velqa.exe is a window program: cmd.exe does not wait for it and keeps reading the same
    // console, so a question there would race the prompt for every key.
    return false;
}

std::optional<std::string> AskOnTerminal(const std::string&, bool) {
    return std::nullopt;
}

}  // namespace platform
