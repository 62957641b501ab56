#include "platform/program_path.h"

#include <unistd.h>

#include <climits>

namespace platform {

std::string ProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string FileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramBaseName() {
    std::string name = FileNameOf(ProgramPath());
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    return name;
}

}  // namespace platform
