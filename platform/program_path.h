#pragma once
// The running program's own path.

#include <string>

namespace platform {

// Full path of the running executable, or empty when it cannot be found.
std::string ProgramPath();

// The executable's file name without folders and without its extension ("velqa").
std::string ProgramBaseName();

}  // namespace platform
