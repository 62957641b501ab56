#include "platform/process.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

// The auxiliary vector and the program headers give addresses as integers, hence the casts.
std::string OwnLoader() {
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(  // NOLINT(performance-no-int-to-ptr)
        ::getauxval(AT_PHDR));
    const auto count = static_cast<std::size_t>(::getauxval(AT_PHNUM));
    if (headers == nullptr) {
        return {};
    }
    // The load bias: where the program headers lie minus where the program says they lie.
    std::uintptr_t bias = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_PHDR) {
            bias = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_INTERP) {
            const char* name = reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
                bias + headers[i].p_vaddr);
            return std::string(name, ::strnlen(name, headers[i].p_filesz));
        }
    }
    return {};
}

namespace {

// Whether `path` is a regular file that begins as an ELF program does.
bool LooksLikeProgram(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    unsigned char magic[SELFMAG] = {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::read(fd, magic, SELFMAG) == SELFMAG &&
                    std::memcmp(magic, ELFMAG, SELFMAG) == 0;
    ::close(fd);
    return ok;
}

int Spawn(const std::string& program, const std::vector<std::string>& argvText) {
    std::vector<char*> argv;
    for (const auto& a : argvText) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        return ENOMEM;
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The new program gets standard input, output and error, and none of this process's
    // other descriptors (the card's files, sockets, pipes).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

bool StartProgram(const std::string& path, const std::vector<std::string>& args) {
    const std::string program = path.find('/') == std::string::npos ? "./" + path : path;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = Spawn(program, argv);
    if (rc != EACCES) {
        return rc == 0;
    }
    // A card that a desktop mounted gives no file execute permission (FAT's "showexec"): a
    // program of this system is then started through the dynamic loader that started this
    // one, which needs only read permission. The same file runs either way.
    const std::string loader = OwnLoader();
    if (loader.empty() || !LooksLikeProgram(program)) {
        return false;
    }
    argv.insert(argv.begin(), loader);
    return Spawn(loader, argv) == 0;
}

}  // namespace platform
