#pragma once
// Programs that the end-to-end tests on the display start: the program under test, watched
// through a process file descriptor so that a test can wait for its end together with other
// events, and the X tools (xdotool, import), run to completion within a time budget. No shell
// is involved anywhere.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ToolResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it could not start or timed out
    std::string out;  // standard output and standard error
};

// Runs `argv` (argv[0] looked up on PATH) and waits at most `budget` for it; a tool still
// running then is killed.
ToolResult RunTool(const std::vector<std::string>& argv,
                   std::chrono::milliseconds budget = std::chrono::seconds(20));

// A program running in the background, killed when destroyed if it still runs.
class WatchedProcess {
  public:
    WatchedProcess() = default;
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    // Starts `argv` in `cwd` with the current environment changed by `env` (a value replaces
    // the variable; it is set even when empty), standard output and error going to `logFile`.
    bool Start(const std::vector<std::string>& argv, const std::string& cwd,
               const std::map<std::string, std::string>& env, const std::string& logFile);

    pid_t Pid() const { return pid_; }
    // Readable once the program has ended.
    int EndFd() const { return pidfd_; }
    bool Running() const;
    // Waits at most `budget` for the end; the exit status (128 + signal), or nothing.
    std::optional<int> WaitForExit(std::chrono::milliseconds budget);

  private:
    int pidfd_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testsupport
