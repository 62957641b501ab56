/*
 * Implements file and folder access with Linux system calls on descriptors. The functions that
 * open something put the new descriptor in the caller's variable only once every check has passed,
 * so a failure leaves that variable as it was. Opens of regular files end in KeepIfRegular, and
 * the identities of regular files come from IdentityOf. Where IoFault is asked, it comes before
 * the system call and sets errno itself, so a test's error takes the same path as a real one.
 * Errors are read from errno, so no other call may slip in between.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/io_fault.h"

namespace platform {
namespace {

// closedir also closes the descriptor that fdopendir took over, so nobody else may close it.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Checks that `fd` (opened with O_NONBLOCK) is a regular file and makes it blocking again.
int KeepIfRegular(UniqueFd fd, UniqueFd* file) {
    // An empty `fd` means that the open in the caller's argument failed; errno still holds its
    // reason.
    if (!fd) {
        return errno;
    }
    struct stat st {};
    // The open descriptor is examined, not the name, so the answer holds even if the name is given
    // to another file meanwhile.
    if (IoFault(IoCall::Stat) || ::fstat(fd.Get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // The flags are read first so that only O_NONBLOCK is cleared and the others stay set.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    *file = std::move(fd);
    return 0;
}

// A link counts as Other when the mode was read without following it, as EntryKindAt does.
EntryKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return EntryKind::File;
    }
    return S_ISDIR(mode) ? EntryKind::Folder : EntryKind::Other;
}

// The identity of a regular file from its status; nothing for anything else.
std::optional<FileIdentity> IdentityOf(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    // Nanoseconds in one number: 2 s and 5 ns give 2000000005. The cast comes before the
    // multiplication so that it is done in 64 bits.
    id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

}  // namespace

int OpenRegularFile(const std::string& path, UniqueFd* file) {
    // AT_FDCWD makes a relative path start at the process's current folder.
    return OpenRegularFileAt(AT_FDCWD, path, file);
}

int OpenRegularFileAt(int dirFd, const std::string& name, UniqueFd* file) {
    // O_NONBLOCK: a FIFO under the name must not block the open; it is refused afterwards.
    return KeepIfRegular(
        UniqueFd(IoFault(IoCall::Open)
                     ? -1
                     : ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        file);
}

// O_NOFOLLOW is the difference from OpenRegularFileAt: the open itself fails on a link, so no
// separate check can be overtaken by a change of the name.
int OpenFileInFolder(int dirFd, const std::string& name, UniqueFd* file) {
    return KeepIfRegular(
        UniqueFd(IoFault(IoCall::Open)
                     ? -1
                     : ::openat(dirFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        file);
}

// Both descriptors share one file position: a ReadSome on one moves the other, while ReadAt does
// not. The copy is not passed on to programs started with exec.
int DuplicateDescriptor(int fd, UniqueFd* copy) {
    UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) {
        return errno;
    }
    *copy = std::move(duplicate);
    return 0;
}

std::optional<std::uint64_t> RegularFileSize(int fd) {
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

long long ReadSome(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        // A short read is returned as it is, so a caller that needs `size` bytes must loop, as
        // ReadRegularFile does.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

int OpenAnonymousFile(UniqueFd* file) {
    const char* env = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is ignored, so the file's place never depends on the current
    // folder.
    const std::string folder = env != nullptr && env[0] == '/' ? env : "/tmp";
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // Any failure of O_TMPFILE leads here, not only missing support; the error returned is then
    // that of mkostemp.
    if (!fd) {
        std::string pattern = folder + "/velqa-held-XXXXXX";
        // mkostemp writes the name it chose over the X's in `pattern`, and the unlink needs that
        // name. The open descriptor keeps the content alive after the name is gone.
        fd.Reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd) {
            return errno;
        }
        ::unlink(pattern.c_str());
    }
    *file = std::move(fd);
    return 0;
}

int WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as EIO; repeating it could loop forever.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        // A write may take only a part: after 4 of 10 bytes, the next one starts at byte 4 with 6
        // left.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int OpenFolder(const std::string& path, bool refuseLink, UniqueFd* folder) {
    // O_DIRECTORY makes the open fail for anything but a folder, so no check of the type has to
    // follow.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuseLink ? O_NOFOLLOW : 0);
    UniqueFd fd(IoFault(IoCall::Open) ? -1 : ::open(path.c_str(), flags));
    if (!fd) {
        return errno;
    }
    *folder = std::move(fd);
    return 0;
}

int OpenSubfolder(int dirFd, const std::string& name, UniqueFd* folder) {
    UniqueFd fd(IoFault(IoCall::Open) ? -1
                                      : ::openat(dirFd, name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    *folder = std::move(fd);
    return 0;
}

// Opening "." anew, rather than duplicating `dirFd`, gives the listing its own read position, so
// each call starts at the first entry. After an error during reading, `entries` holds what was
// read until then.
int ListFolder(int dirFd, std::vector<FolderEntry>* entries) {
    entries->clear();
    // The listing gets a descriptor of its own, so that `dirFd` stays the caller's.
    const int listFd =
        IoFault(IoCall::Open) ? -1 : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return errno;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        // When fdopendir fails, `listFd` is still ours to close. The error is saved first because
        // close may change errno.
        const int e = errno;
        ::close(listFd);
        return e;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be 0 before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        EntryKind kind = EntryKind::Other;
        switch (entry->d_type) {
            case DT_REG:
                kind = EntryKind::File;
                break;
            case DT_DIR:
                kind = EntryKind::Folder;
                break;
            // Some file systems do not report a type, so the entry is examined by name. One that
            // has vanished since becomes Other and stays in the list.
            case DT_UNKNOWN:
                kind = EntryKindAt(dirFd, name).value_or(EntryKind::Other);
                break;
            default:
                break;
        }
        entries->push_back({name, kind});
        // EntryKindAt or the growing vector may have set errno, which would make the end of the
        // folder look like an error.
        errno = 0;
    }
    return errno;
}

std::optional<EntryKind> EntryKindAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return KindOf(st.st_mode);
}

int RemoveFileAt(int dirFd, const std::string& name) {
    // With flags 0 unlinkat refuses a folder; RemoveFolderAt passes AT_REMOVEDIR for those.
    return !IoFault(IoCall::Unlink) && ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
}

int RemoveFolderAt(int dirFd, const std::string& name) {
    return !IoFault(IoCall::Rmdir) && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0
                                                                                         : errno;
}

bool CanRemoveEntriesOf(int dirFd) {
    struct statvfs fs {};
    // A folder whose file system cannot be examined counts as one that may not be changed.
    if (IoFault(IoCall::Stat) || ::fstatvfs(dirFd, &fs) != 0 || (fs.f_flag & ST_RDONLY) != 0) {
        return false;
    }
    // Removing an entry takes write and search permission on the folder, not on the entry.
    // AT_EACCESS checks the effective user, the one unlinkat goes by.
    return ::faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

int RemoveFolder(const std::string& path) {
    return !IoFault(IoCall::Rmdir) && ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// The kernel tests for `to` and renames in one step, so a file created meanwhile is not
// overwritten. A file system that does not support the flag reports EINVAL.
int RenameNoReplaceAt(int dirFd, const std::string& from, const std::string& to) {
    return !IoFault(IoCall::Rename) &&
                   ::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0
               ? 0
               : errno;
}

int MakeExecutableAt(int dirFd, const std::string& name) {
    if (::fchmodat(dirFd, name.c_str(), 0755, 0) == 0) {
        return 0;
    }
    // Saved because fstatfs below may overwrite errno, and this is the error to return.
    const int e = errno;
    // FAT and exFAT hold no permission bits: the mount options decide them, and a desktop's
    // mount ("showexec") refuses to change them. Such a program is started through the
    // dynamic loader (platform::StartProgram), so the refusal is no failure there.
    struct statfs fs {};
    // Only a refused change is forgiven: a missing file (ENOENT) stays an error on these cards
    // too, as does any refusal when fstatfs fails.
    if ((e == EPERM || e == ENOTSUP || e == ENOSYS) && ::fstatfs(dirFd, &fs) == 0 &&
        (fs.f_type == 0x4d44 || fs.f_type == 0x2011BAB0 || fs.f_type == 0x65735546)) {
        return 0;
    }
    return e;
}

std::optional<FileIdentity> IdentifyFileAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return IdentityOf(st);
}

// Comparing this with IdentifyFileAt tells whether a name still leads to the open file, unchanged
// in size and time.
std::optional<FileIdentity> IdentifyFile(int fd) {
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return IdentityOf(st);
}

std::optional<FileIdentity> IdentifyFolder(int fd) {
    struct stat st {};
    if (IoFault(IoCall::Stat) || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    // Size and time stay 0, so adding or removing entries does not make the same folder compare
    // unequal.
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

bool IsAbsolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

}  // namespace platform
