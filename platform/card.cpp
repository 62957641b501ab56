#include "platform/card.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/io_fault.h"
#include "platform/record_path.h"
#include "platform/safe_write.h"

namespace platform {
namespace {

std::atomic<bool> g_forceWalk{false};
std::atomic<bool> g_openat2Missing{false};

// Opens the folder reached by `parts[0, count)` beneath `rootFd`, following no link.
int OpenFolder(int rootFd, const std::vector<std::string>& parts, std::size_t count,
               UniqueFd* folder) {
    if (count == 0) {
        folder->Reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
        return *folder ? 0 : errno;
    }
    if (!g_forceWalk.load() && !g_openat2Missing.load()) {
        std::string joined;
        for (std::size_t i = 0; i < count; ++i) {
            joined += parts[i];
            joined += '/';
        }
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = IoFault(IoCall::Open)
                            ? -1
                            : ::syscall(SYS_openat2, rootFd, joined.c_str(), &how, sizeof how);
        if (fd >= 0) {
            folder->Reset(static_cast<int>(fd));
            return 0;
        }
        if (errno == ENOSYS) {
            g_openat2Missing.store(true);
        } else if (errno != EPERM && errno != E2BIG) {  // EPERM: refused by a seccomp filter
            return errno;
        }
    }
    UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        return errno;
    }
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFd next(IoFault(IoCall::Open)
                          ? -1
                          : ::openat(current.Get(), parts[i].c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return errno;
        }
        current = std::move(next);
    }
    *folder = std::move(current);
    return 0;
}

}  // namespace

void ForceComponentWalkForTesting(bool forced) {
    g_forceWalk.store(forced);
}

int OpenCardRoot(const std::string& path, UniqueFd* root) {
    root->Reset(IoFault(IoCall::Open) ? -1
                                      : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return *root ? 0 : errno;
}

int LocateCardFile(int rootFd, std::string_view recordPath, CardPlace* place) {
    RecordComponents c;
    if (const int e = SplitRecordPath(recordPath, &c)) {
        return e;
    }
    if (c.parts.empty() || c.trailingSeparator) {
        return EINVAL;
    }
    UniqueFd folder;
    if (const int e = OpenFolder(rootFd, c.parts, c.parts.size() - 1, &folder)) {
        return e;
    }
    place->folder = std::move(folder);
    place->name = c.parts.back();
    return 0;
}

std::optional<std::uint64_t> CardFileSize(int rootFd, std::string_view recordPath) {
    CardPlace place;
    if (LocateCardFile(rootFd, recordPath, &place) != 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (IoFault(IoCall::Stat) ||
        ::fstatat(place.folder.Get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

int OpenCardFile(int rootFd, std::string_view recordPath, UniqueFd* file, std::uint64_t* size) {
    // O_NONBLOCK keeps a FIFO on the card from blocking the open; it is refused below.
    constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    RecordComponents c;
    if (const int e = SplitRecordPath(recordPath, &c)) {
        return e;
    }
    if (c.parts.empty() || c.trailingSeparator) {
        return EINVAL;
    }
    UniqueFd fd;
    if (!g_forceWalk.load() && !g_openat2Missing.load()) {
        std::string joined;
        for (const std::string& part : c.parts) {
            if (!joined.empty()) {
                joined += '/';
            }
            joined += part;
        }
        open_how how{};
        how.flags = kOpenFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long opened = IoFault(IoCall::Open)
                                ? -1
                                : ::syscall(SYS_openat2, rootFd, joined.c_str(), &how, sizeof how);
        if (opened >= 0) {
            fd.Reset(static_cast<int>(opened));
        } else if (errno == ENOSYS) {
            g_openat2Missing.store(true);
        } else if (errno != EPERM && errno != E2BIG) {  // EPERM: refused by a seccomp filter
            return errno;
        }
    }
    if (!fd) {
        UniqueFd folder;
        if (const int e = OpenFolder(rootFd, c.parts, c.parts.size() - 1, &folder)) {
            return e;
        }
        fd.Reset(IoFault(IoCall::Open)
                     ? -1
                     : ::openat(folder.Get(), c.parts.back().c_str(), kOpenFlags));
        if (!fd) {
            return errno;
        }
    }
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstat(fd.Get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // Back to blocking reads. The only status flag the file was opened with is O_NONBLOCK, so
    // no F_GETFL is needed to keep the others.
    if (::fcntl(fd.Get(), F_SETFL, 0) != 0) {
        return errno;
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(st.st_size);
    }
    *file = std::move(fd);
    return 0;
}

int CreateCardFolders(int rootFd, std::string_view recordPath, CommitBatch* batch) {
    RecordComponents c;
    if (const int e = SplitRecordPath(recordPath, &c)) {
        return e;
    }
    if (c.parts.empty()) {
        return EINVAL;
    }
    const std::size_t folders = c.trailingSeparator ? c.parts.size() : c.parts.size() - 1;

    // Mostly the folders are there already (a card being brought up to date): one lookup
    // tells, without a creation attempt and an open per level. Anything else (a folder
    // missing, a link or file in the way) takes the walk below, which creates or refuses.
    if (UniqueFd existing; folders > 0 && OpenFolder(rootFd, c.parts, folders, &existing) == 0) {
        return 0;
    }

    std::vector<UniqueFd> levels;  // levels[i] is the folder that holds parts[i]
    levels.emplace_back(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!levels.back()) {
        return errno;
    }
    std::vector<std::size_t> created;  // indexes of the parts this call created
    const auto undo = [&](int e) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            if (!IoFault(IoCall::Rmdir)) {
                ::unlinkat(levels[*it].Get(), c.parts[*it].c_str(), AT_REMOVEDIR);
            }
        }
        return e;
    };
    for (std::size_t i = 0; i < folders; ++i) {
        const int parent = levels.back().Get();
        if (!IoFault(IoCall::Mkdir) && ::mkdirat(parent, c.parts[i].c_str(), 0777) == 0) {
            created.push_back(i);
        } else if (errno != EEXIST) {
            return undo(errno);
        }
        UniqueFd next(IoFault(IoCall::Open)
                          ? -1
                          : ::openat(parent, c.parts[i].c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return undo(errno);
        }
        levels.push_back(std::move(next));
    }
    for (const std::size_t i : created) {
        if (batch != nullptr) {
            batch->NoteNewFolder(levels[i].Get());
        } else if (!IoFault(IoCall::Flush)) {
            (void)::fsync(levels[i].Get());  // make the new entry durable, best effort
        }
    }
    return 0;
}

std::optional<std::uint64_t> CardFreeBytes(int rootFd) {
    struct statvfs card {};
    if (IoFault(IoCall::Stat) || ::fstatvfs(rootFd, &card) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(card.f_bavail) * card.f_frsize;
}

bool IsReadOnlyFile(int folderFd, const std::string& name) {
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return false;
    }
    if ((st.st_mode & S_IWUSR) == 0) {
        return true;
    }
    // Root passes every permission check; an immutable file still fails it (EPERM).
    if (IoFault(IoCall::Stat) || ::faccessat(folderFd, name.c_str(), W_OK, AT_EACCESS) != 0) {
        return errno == EACCES || errno == EPERM || errno == EROFS;
    }
    return false;
}

bool MakeRoomForReplacement(int rootFd, std::string_view recordPath, std::uint64_t newSize) {
    struct statvfs card {};
    if (IoFault(IoCall::Stat) || ::fstatvfs(rootFd, &card) != 0 || card.f_frsize == 0) {
        return false;
    }
    const std::uint64_t block = card.f_frsize;
    const std::uint64_t available = static_cast<std::uint64_t>(card.f_bavail) * block;
    const std::uint64_t needed = (newSize + block - 1) / block * block;
    if (needed <= available) {
        return false;
    }
    struct stat root {};
    if (::fstat(rootFd, &root) != 0) {
        return false;
    }
    CardPlace place;
    if (LocateCardFile(rootFd, recordPath, &place) != 0) {
        return false;
    }
    struct stat old {};
    if (IoFault(IoCall::Stat) ||
        ::fstatat(place.folder.Get(), place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(old.st_mode) || old.st_nlink != 1 || old.st_dev != root.st_dev ||
        IsReadOnlyFile(place.folder.Get(), place.name)) {
        return false;
    }
    const std::uint64_t freed = static_cast<std::uint64_t>(old.st_blocks) * 512;
    if (needed > available + freed) {
        return false;
    }
    return !IoFault(IoCall::Unlink) && ::unlinkat(place.folder.Get(), place.name.c_str(), 0) == 0;
}

int ReplaceCardFile(int rootFd, std::string_view recordPath, std::string_view bytes) {
    if (const int e = CreateCardFolders(rootFd, recordPath)) {
        return e;
    }
    CardPlace place;
    if (const int e = LocateCardFile(rootFd, recordPath, &place)) {
        return e;
    }
    return SafeWriteFileAt(place.folder.Get(), place.name, bytes);
}

std::string DriveRootOf(const std::string& programPath) {
    char resolved[PATH_MAX];
    if (programPath.empty() || ::realpath(programPath.c_str(), resolved) == nullptr) {
        return {};
    }
    std::string dir(resolved);
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::stat(dir.c_str(), &st) != 0) {
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        const auto slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (IoFault(IoCall::Stat) || ::stat(dir.c_str(), &st) != 0) {
            return {};
        }
    }
    const dev_t device = st.st_dev;
    while (dir != "/") {
        const auto slash = dir.rfind('/');
        const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
        struct stat up {};
        if (IoFault(IoCall::Stat) || ::stat(parent.c_str(), &up) != 0 || up.st_dev != device) {
            break;
        }
        dir = parent;
    }
    return dir;
}

bool IsSystemDriveRoot(const std::string& root) {
    return root == "/";
}

std::string CardRootOfProgram(const std::string& programPath) {
    char resolved[PATH_MAX];
    if (programPath.empty() || ::realpath(programPath.c_str(), resolved) == nullptr) {
        return {};
    }
    const std::string path(resolved);
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    const std::string root = DriveRootOf(programPath);
    return !root.empty() && root == folder && !IsSystemDriveRoot(root) ? root : std::string();
}

}  // namespace platform
