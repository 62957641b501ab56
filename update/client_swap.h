#pragma once
// The start-up swap of a new client: a client started with "e" after a self-update moves the
// installed client aside, takes its name, and deletes the old one.

#include <string>

#include "platform/program_path.h"

// The client's three file names on this platform (velqa.exe, new_velqa.exe and
// old_velqa.exe on Windows).
inline constexpr const char* kClientFileName =
    platform::kProgramsHaveExeSuffix ? "velqa.exe" : "velqa";
inline constexpr const char* kNewClientFileName =
    platform::kProgramsHaveExeSuffix ? "new_velqa.exe" : "new_velqa";
inline constexpr const char* kOldClientFileName =
    platform::kProgramsHaveExeSuffix ? "old_velqa.exe" : "old_velqa";

// Runs the swap for the program at `programPath` in `cardFolder` (the working directory):
// nothing when the program already runs as "velqa"; otherwise, after `delayMs`, "velqa" →
// "old_velqa", the program's own file (its base name, in `cardFolder`) → "velqa", and
// "old_velqa" deleted. An "old_velqa" left by an earlier swap that failed half way is removed
// first when it is a regular file, "velqa" exists and the program does not itself run as
// "old_velqa", so that the leftover cannot block every later swap; anything else under that
// name (a folder, a link) still blocks it. A rename that fails stops the swap and undoes the
// first rename; no rename ever replaces a file. Reports nothing to the user; returns the
// program's path after the swap: `programPath` with the name "velqa" when it took that name,
// else `programPath` itself (the system's own record of the path may still hold the old name).
std::string SwapClientOnStart(const std::string& programPath, const std::string& cardFolder = ".",
                              int delayMs = 500);
