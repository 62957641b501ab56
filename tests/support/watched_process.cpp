/*
 * Starts child processes with posix_spawn and watches each through a pidfd, which poll reports
 * readable once the process has ended. RunTool and WatchedProcess both start a child through Spawn
 * and collect it through Reap, and a pid is signalled only while its child is unreaped, so the
 * number cannot have passed to another process. RunTool blocks until the output ends or the time
 * is up. WatchedProcess leaves the child in the background, and a set status_ also records that it
 * has been reaped.
 */
#include "tests/support/watched_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/process_util.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, since poll would take a negative timeout as endless.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reaps the ended child `pid`; its exit status or 128 + signal.
int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // An exit with 3 gives 3, a death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `argv` and returns a descriptor of the new process (-1 when it did not start; the
// error in `error`). The child is not reaped before the descriptor is open, so it refers to
// it even when it has already ended.
int Spawn(std::vector<std::string> argv, const posix_spawn_file_actions_t* actions,
          char* const* envp, bool searchPath, pid_t* pid, int* error) {
    auto argp = ExecPointers(argv);
    *error = searchPath ? posix_spawnp(pid, argp[0], actions, nullptr, argp.data(), envp)
                        : posix_spawn(pid, argp[0], actions, nullptr, argp.data(), envp);
    if (*error != 0) {
        return -1;
    }
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
    // A child without a descriptor could not be watched, so it is ended here and the caller sees a
    // failed start. errno is saved first, because the calls after it may change it.
    if (fd < 0) {
        *error = errno;
        kill(*pid, SIGKILL);
        Reap(*pid);
    }
    return fd;
}

// End of file on a pipe counts as readable too, so the read that follows gets to see it.
bool Readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds budget) {
    ToolResult result;
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    int rc = 0;
    const int pidfd = Spawn(argv, &actions, environ, true, &pid, &rc);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, read would never report the end of the output.
    close(out[1]);
    if (pidfd < 0) {
        close(out[0]);
        result.out = argv[0] + ": " + std::strerror(rc);
        return result;
    }
    const auto deadline = Clock::now() + budget;
    bool timedOut = false;
    char buffer[65536];
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0 || !Readable(out[0], left)) {
            timedOut = true;
            kill(pid, SIGKILL);  // not reaped yet, so still this child
            break;
        }
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    const int status = Reap(pid);
    close(pidfd);
    // The killed tool was reaped as 137; -1 tells a timeout from a death by signal.
    result.status = timedOut ? -1 : status;
    if (timedOut) {
        result.out += "\n(" + argv[0] + " ran out of time)";
    }
    return result;
}

WatchedProcess::~WatchedProcess() {
    if (pidfd_ < 0) {
        return;
    }
    // No status means not reaped, even if the program has ended by itself. Reap then keeps it from
    // staying behind as a zombie.
    if (!status_) {
        kill(pid_, SIGKILL);
        Reap(pid_);
    }
    close(pidfd_);
}

bool WatchedProcess::Start(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::map<std::string, std::string>& env,
                           const std::string& logFile) {
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0 || argv.empty()) {
        return false;
    }
    std::vector<std::string> environment = EnvironmentWith(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    // Applies in the child only, after the log was opened, so a relative `logFile` counts from the
    // directory of the test.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    auto envp = ExecPointers(environment);
    int error = 0;
    pidfd_ = Spawn(argv, &actions, envp.data(), false, &pid_, &error);
    posix_spawn_file_actions_destroy(&actions);
    close(log);
    return pidfd_ >= 0;
}

bool WatchedProcess::Running() const {
    return pidfd_ >= 0 && !status_ && !Readable(pidfd_, 0);
}

std::optional<int> WatchedProcess::WaitForExit(std::chrono::milliseconds budget) {
    // A child can be reaped only once, so later calls get the stored status.
    if (pidfd_ < 0 || status_) {
        return status_;
    }
    if (!Readable(pidfd_, static_cast<int>(budget.count()))) {
        return std::nullopt;
    }
    status_ = Reap(pid_);
    return status_;
}

}  // namespace testsupport
