#include "ui/wx/wx_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The module's bytes, part of the program (wx_module_blob.cpp, made by embed_module.cmake).
extern "C" const char velqa_wx_module_start[];
extern "C" const char velqa_wx_module_end[];

namespace ui::wx {
namespace {

// memfd_create's flag for a file that may be mapped executable, where the kernel makes memory
// files non-executable by default (vm.memfd_noexec); older kernels do not know it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

using MakeBackend = Backend* (*)(int, char**);

void Complain(const std::string& what) {
    std::fprintf(stderr, "velqa: cannot load the window toolkit: %s\n", what.c_str());
}

// A memory file holding the module; -1 (errno set) when it cannot be made.
int ModuleFile() {
    int fd = ::memfd_create("velqa_wx", MFD_CLOEXEC | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) {
        fd = ::memfd_create("velqa_wx", MFD_CLOEXEC);
    }
    if (fd < 0) {
        return -1;
    }
    const char* data = velqa_wx_module_start;
    auto left = static_cast<std::size_t>(velqa_wx_module_end - velqa_wx_module_start);
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            errno = error;
            return -1;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return fd;
}

// The module's entry, loading the module on first use; null after a failure (said once).
MakeBackend Entry() {
    static const MakeBackend entry = []() -> MakeBackend {
        // The file stays open for the life of the process, so that its name keeps naming the
        // module for debuggers and sanitizer reports.
        const int fd = ModuleFile();
        if (fd < 0) {
            Complain(std::string("no memory file: ") + std::strerror(errno));
            return nullptr;
        }
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        // Never closed: the backend and the toolkit live until the process ends. Bound lazily,
        // as the libraries a program links are: binding all of the toolkit's functions at
        // once would take longer than opening the window.
        void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = ::dlerror();
            Complain(why != nullptr ? why : "unknown error");
            ::close(fd);
            return nullptr;
        }
        auto* make = reinterpret_cast<MakeBackend>(::dlsym(module, "velqa_wx_make_backend"));
        if (make == nullptr) {
            Complain("the module has no entry");
        }
        return make;
    }();
    return entry;
}

}  // namespace

std::unique_ptr<Backend> LoadWxBackend(int argc, char** argv) {
    const MakeBackend make = Entry();
    if (make == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Backend>(make(argc, argv));
}

}  // namespace ui::wx
