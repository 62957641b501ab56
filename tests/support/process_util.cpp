/*
 * Starts child programs through posix_spawn and turns their wait status into one number. The
 * one-shot path feeds input, drains both output pipes until they end, then reaps the child; the
 * background path keeps the process id and the output pipe between its start and its stop. Both go
 * through Spawn, which borrows the caller's descriptors, so each caller closes its own copies
 * afterwards.
 */
#include "tests/support/process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace testsupport {

// Replaced names are dropped first and appended at the end: with A=0 inherited and A set to 1, the
// result holds just A=1. An inherited entry without "=" is kept.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos && changes.count(entry.substr(0, eq)) != 0) {
            continue;
        }
        env.push_back(entry);
    }
    for (const auto& [k, v] : changes) {
        env.push_back(k + "=" + v);
    }
    return env;
}

std::vector<char*> ExecPointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (auto& t : texts) {
        p.push_back(t.data());
    }
    p.push_back(nullptr);
    return p;
}

namespace {

int DecodeStatus(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        // A program ended by SIGTERM (15) gives 143.
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

// Returns -1 when the spawn fails. A negative `in` leaves the child the parent's standard input.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::map<std::string, std::string>& env, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // ExecPointers needs writable strings, and its pointers borrow from these two vectors, so both
    // must outlive the posix_spawn call.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = EnvironmentWith(env);
    auto argp = ExecPointers(args);
    auto envp = ExecPointers(envs);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

ProcessResult Run(const std::vector<std::string>& argv, const std::string& cwd,
                  const std::map<std::string, std::string>& env, const std::string& input) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = Spawn(argv, cwd, env, inPipe[0], outPipe[1], errPipe[1]);
    // While the parent held a write end of the output pipes, the read loop below would never see
    // their end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    ProcessResult result;
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    if (!input.empty()) {
        [[maybe_unused]] auto n = write(inPipe[1], input.data(), input.size());
    }
    // Gives the child end of input, even when `input` is empty.
    close(inPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    // Polls both pipes together, so a child filling one is not blocked while the parent waits on
    // the other. A finished pipe's fd becomes -1, which poll ignores.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = DecodeStatus(raw);
    return result;
}

Background::~Background() {
    Stop();
}

std::string Background::Start(const std::vector<std::string>& argv, const std::string& cwd) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return {};
    }
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = Spawn(argv, cwd, {}, -1, outPipe[1], devnull);
    close(outPipe[1]);
    close(devnull);
    out_ = outPipe[0];
    std::string line;
    char c;
    // One byte at a time, so nothing past the line end is consumed. Blocks until a newline or the
    // end of the output.
    while (read(out_, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

int Background::Stop() {
    if (pid_ < 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    // Makes a second Stop, such as the destructor's, return -1 without signalling a process id
    // that may have been reused.
    pid_ = -1;
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return DecodeStatus(raw);
}

}  // namespace testsupport
