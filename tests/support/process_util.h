#pragma once
// Starting the built programs from end-to-end tests: run to completion with captured output,
// or start in the background and read the first line it prints.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The current environment with the variables of `changes` set (an entry of the same name is
// replaced), as NAME=value texts.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& changes);

// The null-terminated array of pointers into `texts` that exec and posix_spawn take; valid while
// `texts` lives unchanged.
std::vector<char*> ExecPointers(std::vector<std::string>& texts);

// Runs `argv` in `cwd` with the current environment plus `env`, feeding `input` on standard
// input, and waits for it to end.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& cwd,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& input = {});

// A program running in the background. Ended (SIGTERM, then waited for) when destroyed.
class Background {
  public:
    Background() = default;
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts `argv` and returns its first line of standard output (without the line end), or
    // "" when it ended before printing one.
    std::string Start(const std::vector<std::string>& argv, const std::string& cwd = ".");
    // Sends SIGTERM and waits; returns the exit status.
    int Stop();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace testsupport
