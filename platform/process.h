#pragma once
// Starting another program.

#include <string>
#include <vector>

namespace platform {

// Starts `path` with `args` directly (no shell, so nothing in the arguments is interpreted),
// in a session of its own so that it outlives this process. A name without a slash is taken
// relative to the working directory, not looked up on PATH. A program file without execute
// permission (a card mounted "showexec") is started through this program's own dynamic loader.
// Returns whether it started.
bool StartProgram(const std::string& path, const std::vector<std::string>& args);

// The dynamic loader that started this program (its program interpreter, such as
// "/lib64/ld-linux-x86-64.so.2"), or empty for a static program.
std::string OwnLoader();

}  // namespace platform
