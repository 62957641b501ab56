#include "update/client_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/io_fault.h"

namespace {

// A rename that never replaces an existing file.
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
    return !platform::IoFault(platform::IoCall::Rename) &&
           ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

void SwapClientOnStart(const std::string& programPath, const std::string& cardFolder, int delayMs) {
    if (programPath.size() < 8) {
        return;
    }
    const auto slash = programPath.rfind('/');
    const std::string base =
        slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    if (base == kClientFileName || base.empty()) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const int dir = platform::IoFault(platform::IoCall::Open)
                        ? -1
                        : ::open(cardFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    // A leftover of an earlier swap goes first, unless it is this very program.
    struct stat installed {};
    struct stat leftover {};
    if (base != kOldClientFileName && !platform::IoFault(platform::IoCall::Stat) &&
        ::fstatat(dir, kClientFileName, &installed, AT_SYMLINK_NOFOLLOW) == 0 &&
        !platform::IoFault(platform::IoCall::Stat) &&
        ::fstatat(dir, kOldClientFileName, &leftover, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(leftover.st_mode) && !platform::IoFault(platform::IoCall::Unlink)) {
        ::unlinkat(dir, kOldClientFileName, 0);
    }
    if (RenameNoReplace(dir, kClientFileName, kOldClientFileName)) {
        if (RenameNoReplace(dir, base, kClientFileName)) {
            if (!platform::IoFault(platform::IoCall::Unlink)) {
                ::unlinkat(dir, kOldClientFileName, 0);
            }
        } else {
            RenameNoReplace(dir, kOldClientFileName, kClientFileName);
        }
    }
    ::close(dir);
}
