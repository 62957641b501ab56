#pragma once
// Record paths cut into components: shared by the implementations of platform/card.h.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A record path cut into its components.
struct RecordComponents {
    std::vector<std::string> parts;
    bool trailingSeparator = false;  // the path ends in a separator: every part is a folder
};

// Backslash and slash both separate components.
inline bool IsRecordSeparator(char c) {
    return c == '\\' || c == '/';
}

// Splits `recordPath`, skipping empty and "." components. Returns 0 or an errno (EACCES
// for a ".." component, EINVAL for a NUL byte).
int SplitRecordPath(std::string_view recordPath, RecordComponents* out);

}  // namespace platform
