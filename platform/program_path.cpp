#include "platform/program_path.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// The file that holds this program's own code, as the kernel names it in /proc/self/maps,
// when that name still reaches the very file that is mapped (same device and inode). Empty
// otherwise. Started through the dynamic loader ("ld-linux-x86-64.so.2 /media/card/velqa"), as
// a card mounted without execute bits needs, /proc/self/exe names the loader; the mapping
// still names the program.
std::string MappedProgramFile() {
    const auto here = reinterpret_cast<std::uintptr_t>(&MappedProgramFile);
    const auto closer = [](std::FILE* f) { std::fclose(f); };
    std::unique_ptr<std::FILE, decltype(closer)> maps(std::fopen("/proc/self/maps", "re"), closer);
    if (!maps) {
        return {};
    }
    char line[PATH_MAX + 256];
    while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%llx-%llx %*s %*s %x:%x %llu %n", &start, &end, &major, &minor,
                        &inode, &pathAt) < 5 ||
            here < start || here >= end) {
            continue;
        }
        std::string path(line + pathAt);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) {
            path.pop_back();
        }
        // A name with a line end is written escaped, and a deleted file is marked: neither is a
        // path to take.
        if (path.empty() || path.front() != '/' || path.find('\\') != std::string::npos ||
            path.ends_with(" (deleted)")) {
            return {};
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_ino != inode ||
            st.st_dev != makedev(major, minor)) {
            return {};
        }
        return path;
    }
    return {};
}

}  // namespace

std::string ProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    const std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    // The executable the kernel started is the program itself, unless the program was started
    // through the dynamic loader: then the file its code was loaded from is the program.
    const std::string mapped = MappedProgramFile();
    return mapped.empty() ? exe : mapped;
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
