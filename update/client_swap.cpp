/*
 * Lets a newly started client take over the installed client's name with two renames inside one
 * opened folder. Every path but full success returns the program's path unchanged, so the result
 * tells the caller whether the name was taken.
 */
#include "update/client_swap.h"

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/unique_fd.h"

std::string SwapClientOnStart(const std::string& programPath, const std::string& cardFolder,
                              int delayMs) {
    if (programPath.size() < 8) {
        return programPath;
    }
    const std::string base = platform::FileNameOf(programPath);
    if (base == kClientFileName || base.empty()) {
        return programPath;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    platform::UniqueFd dir;
    if (platform::OpenFolder(cardFolder, false, &dir) != 0) {
        return programPath;
    }
    // A leftover of an earlier swap goes first, unless it is this very program.
    if (base != kOldClientFileName && platform::EntryKindAt(dir.Get(), kClientFileName) &&
        platform::EntryKindAt(dir.Get(), kOldClientFileName) == platform::EntryKind::File) {
        (void)platform::RemoveFileAt(dir.Get(), kOldClientFileName);
    }
    // The installed name must be vacated first, because the second rename refuses to replace a
    // file.
    if (platform::RenameNoReplaceAt(dir.Get(), kClientFileName, kOldClientFileName) == 0) {
        if (platform::RenameNoReplaceAt(dir.Get(), base, kClientFileName) == 0) {
            (void)platform::RemoveFileAt(dir.Get(), kOldClientFileName);
            // Only the base name changes: "/card/new_velqa" keeps its first 15 - 9 = 6 characters
            // and becomes "/card/velqa".
            return programPath.substr(0, programPath.size() - base.size()) + kClientFileName;
        }
        (void)platform::RenameNoReplaceAt(dir.Get(), kOldClientFileName, kClientFileName);
    }
    return programPath;
}
