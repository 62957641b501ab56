#pragma once
// The running program's own path, and the names of program files.

#include <string>

namespace platform {

// Whether this system's program files carry the suffix ".exe" (Windows).
#ifdef _WIN32
inline constexpr bool kProgramsHaveExeSuffix = true;
#else
inline constexpr bool kProgramsHaveExeSuffix = false;
#endif

// Full path of the running executable, or empty when it cannot be found.
std::string ProgramPath();

// The executable's file name without folders and without its extension ("velqa").
std::string ProgramBaseName();

// The last component of `path`: the text after its last folder separator ('/'; on Windows
// also '\'), or `path` itself when it has none.
std::string FileNameOf(const std::string& path);

}  // namespace platform
