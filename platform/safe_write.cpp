#include "platform/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <vector>

#include "platform/io_fault.h"

namespace platform {
namespace {

std::atomic<bool> g_forceNamed{false};

constexpr std::string_view kTempPrefix = ".velqa-tmp-";
constexpr char kTempChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempRandomChars = 12;

// A fresh name for a temporary file: hidden, and recognisably ours.
std::string RandomTempName() {
    unsigned char raw[kTempRandomChars];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        std::random_device device;
        for (auto& b : raw) {
            b = static_cast<unsigned char>(device());
        }
    }
    std::string name(kTempPrefix);
    for (const unsigned char b : raw) {
        name += kTempChars[b % (sizeof kTempChars - 1)];
    }
    return name;
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A folder whose entry changed is flushed so that the change survives a power loss. Returns 0
// or the error; most callers ignore it (some file systems refuse fsync on folders, and the
// rename has happened either way).
int FlushFolder(int dirFd) {
    if (IoFault(IoCall::Flush) || ::fsync(dirFd) != 0) {
        return errno;
    }
    return 0;
}

// The flushes a file system needs around the rename, so that a power cut at any moment leaves
// the old file or the new one under the name.
struct CommitOrder {
    // The content, and the space it takes, are on the device before a name points at them.
    // Either the file is flushed before the rename, or (false: on FAT) it is only written to the
    // device before it, and the folder's flush after the rename makes the content and its
    // clusters durable at once; that flush's failure then fails the batch. The Linux FAT driver
    // writes the allocation table and flushes the device's cache with every fsync, a folder's
    // too, and it writes the file's directory entry (size, first cluster) only with the file's
    // own flush, which comes after the folder's. One flush a file fewer, and the temporary
    // name's entry, which is removed by that same folder flush, never gets the clusters written
    // into it by us, so the device does not hold two entries on one chain.
    bool flushBeforeRename = true;
    // FAT and exFAT keep a file's size and first cluster in its directory entry, and the Linux
    // FAT driver writes that entry only when the file itself is written back; the folder's
    // flush writes the allocation table, not the entry. So the file is flushed once more after
    // the rename, and the replaced file is kept open until then: its clusters are given back
    // only once no entry on the device points at them any more.
    bool flushFileAfterRename = false;
};

constexpr CommitOrder kClassicOrder{.flushBeforeRename = true, .flushFileAfterRename = false};
constexpr CommitOrder kEveryFlush{.flushBeforeRename = true, .flushFileAfterRename = true};
constexpr CommitOrder kFatOrder{.flushBeforeRename = false, .flushFileAfterRename = true};

// File systems on which a file's directory entry is written with the folder, where the
// classic order (flush the file, rename, flush the folder) is enough.
bool EntryFollowsFolder(unsigned long type) {
    switch (type) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x9123683E:  // btrfs
        case 0x58465342:  // xfs
        case 0xF2F52010:  // f2fs
            return true;
        default:
            return false;
    }
}

CommitOrder OrderFor(int dirFd) {
    if (g_forceNamed.load()) {
        return kFatOrder;  // as on FAT, for tests
    }
    struct statfs fs {};
    if (IoFault(IoCall::Stat) || ::fstatfs(dirFd, &fs) != 0) {
        return kEveryFlush;  // unknown
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (EntryFollowsFolder(type)) {
        return kClassicOrder;
    }
    if (type == 0x4d44) {  // FAT12/16/32 (vfat, msdos)
        return kFatOrder;
    }
    // exFAT (0x2011BAB0), exFAT through FUSE, and every file system not named above: every
    // flush, since their drivers write entries and allocation in orders of their own.
    return kEveryFlush;
}

// Opens the regular file that `name` in `dirFd` names now, if any, so that its space stays
// taken while it is held.
UniqueFd HoldReplacedFile(int dirFd, const std::string& name) {
    UniqueFd old(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (old && (::fstat(old.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        old.Reset();
    }
    return old;
}

bool IsSameFolder(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool SameFileSystem(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

void ForceNamedTempFilesForTesting(bool forced) {
    g_forceNamed.store(forced);
}

void CommitBatch::Add(int folderFd) {
    for (const UniqueFd& known : fileSystems_) {
        if (SameFileSystem(known.Get(), folderFd)) {
            return;
        }
    }
    UniqueFd copy(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (copy) {
        fileSystems_.push_back(std::move(copy));
    }
}

void CommitBatch::Fail(int error) {
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
    }
}

int CommitBatch::Finish() {
    int result = error_;
    error_ = 0;
    for (const UniqueFd& fs : fileSystems_) {
        // syncfs writes what no single file's flush writes: on FAT the allocation table's
        // freed clusters and the free-space count.
        if ((IoFault(IoCall::Flush) || ::syncfs(fs.Get()) != 0) && result == 0) {
            result = errno;
        }
    }
    fileSystems_.clear();
    return result;
}

StagedFile::~StagedFile() {
    Discard();
}

void StagedFile::Discard() noexcept {
    if (file_ && !tempName_.empty() && !IoFault(IoCall::Unlink)) {
        ::unlinkat(folder_.Get(), tempName_.c_str(), 0);
    }
    file_.Reset();
    folder_.Reset();
    tempName_.clear();
    written_ = 0;
}

int StagedFile::Open(int dirFd) {
    Discard();
    error_ = 0;
    UniqueFd folder(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!folder) {
        return error_ = errno;
    }
    // An unnamed file vanishes by itself if the process dies; naming it later needs /proc,
    // which is looked for once.
    static const bool haveProc = ::access("/proc/self/fd", X_OK) == 0;
    if (!g_forceNamed.load() && haveProc) {
        const int fd = IoFault(IoCall::Open)
                           ? -1
                           : ::openat(folder.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            folder_ = std::move(folder);
            file_.Reset(fd);
            return 0;
        }
        // The file system cannot do it (FAT, old kernels): fall back to a named file.
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = RandomTempName();
        const int fd = IoFault(IoCall::Open)
                           ? -1
                           : ::openat(folder.Get(), name.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            folder_ = std::move(folder);
            file_.Reset(fd);
            tempName_ = std::move(name);
            return 0;
        }
        if (errno != EEXIST) {
            return error_ = errno;
        }
    }
    return error_ = EEXIST;
}

int StagedFile::Write(std::string_view bytes) {
    if (!file_) {
        return error_ != 0 ? error_ : EBADF;
    }
    while (!bytes.empty()) {
        const ssize_t n =
            IoFault(IoCall::Write) ? -1 : ::write(file_.Get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int e = n < 0 ? errno : EIO;
        Discard();
        return error_ = e;
    }
    return 0;
}

int StagedFile::Commit(int dirFd, const std::string& name, CommitBatch* batch) {
    if (!file_) {
        return error_ != 0 ? error_ : EBADF;
    }
    const auto fail = [this](int e) {
        Discard();
        return error_ = e;
    };
    if (!IsPlainName(name)) {
        return fail(EINVAL);
    }
    const CommitOrder order = OrderFor(dirFd);
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (IoFault(IoCall::Flush) ||
        (order.flushBeforeRename ? ::fsync(file_.Get())
                                 : ::sync_file_range(file_.Get(), 0, 0, kWriteAndWait)) != 0) {
        return fail(errno);
    }
    struct stat old {};
    const bool replacing = !IoFault(IoCall::Stat) &&
                           ::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode);
    if (replacing) {
        (void)::fchmod(file_.Get(), old.st_mode & 07777);
    }
    UniqueFd replaced;
    if (order.flushFileAfterRename && replacing) {
        replaced = HoldReplacedFile(dirFd, name);
    }
    bool stagedElsewhere = false;  // a named temporary file in another folder than the target
    if (tempName_.empty()) {
        // Unnamed: link it in. Straight under the final name when that is free (atomic by
        // itself); otherwise under a temporary name that is then renamed over the old file.
        const std::string self = "/proc/self/fd/" + std::to_string(file_.Get());
        if (IoFault(IoCall::Rename) ||
            ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST) {
                return fail(errno);
            }
            std::string temp;
            int linked = -1;
            for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
                temp = RandomTempName();
                linked = IoFault(IoCall::Rename) ? -1
                                                 : ::linkat(AT_FDCWD, self.c_str(), dirFd,
                                                            temp.c_str(), AT_SYMLINK_FOLLOW);
                if (linked != 0 && errno != EEXIST) {
                    return fail(errno);
                }
            }
            if (linked != 0) {
                return fail(EEXIST);
            }
            if (IoFault(IoCall::Rename) ||
                ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
                const int e = errno;
                if (!IoFault(IoCall::Unlink)) {
                    ::unlinkat(dirFd, temp.c_str(), 0);
                }
                return fail(e);
            }
        }
    } else {
        if (IoFault(IoCall::Rename) ||
            ::renameat(folder_.Get(), tempName_.c_str(), dirFd, name.c_str()) != 0) {
            return fail(errno);
        }
        tempName_.clear();  // the name now belongs to the final file
        stagedElsewhere = !IsSameFolder(folder_.Get(), dirFd);
    }
    CommitBatch own;
    CommitBatch& flushes = batch != nullptr ? *batch : own;
    // The name is the new file's now, whatever happens below: a flush that fails from here on
    // is the batch's failure (its Finish() reports it), not this commit's. Where the folder's
    // flush is the one that makes the content durable, its failure counts too.
    const auto flushChangedFolder = [&](int fd) {
        if (const int e = FlushFolder(fd); e != 0 && !order.flushBeforeRename) {
            flushes.Fail(e);
        }
    };
    if (stagedElsewhere) {
        flushChangedFolder(folder_.Get());
    }
    // The folder first: on FAT it drops the temporary entry, while the target's entry still
    // holds the old file (kept open above), so the device never has two entries on one chain.
    flushChangedFolder(dirFd);
    if (order.flushFileAfterRename && (IoFault(IoCall::Flush) || ::fsync(file_.Get()) != 0)) {
        flushes.Fail(errno);
    }
    replaced.Reset();
    if (order.flushFileAfterRename) {
        flushes.Add(dirFd);
    }
    if (batch == nullptr) {
        (void)own.Finish();
    }
    file_.Reset();
    folder_.Reset();
    error_ = 0;
    return 0;
}

bool IsTempFileName(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix)) {
        return false;
    }
    return name.substr(kTempPrefix.size()).find_first_not_of(kTempChars) == std::string_view::npos;
}

int RemoveLeftoverTempFiles(int dirFd) {
    // The listing gets a descriptor of its own, so that `dirFd` stays the caller's.
    const int listFd =
        IoFault(IoCall::Open) ? -1 : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return 0;
    }
    const auto closer = [](DIR* dir) { ::closedir(dir); };
    std::unique_ptr<DIR, decltype(closer)> dir(::fdopendir(listFd), closer);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (IsTempFileName(entry->d_name)) {
            leftovers.emplace_back(entry->d_name);
        }
    }
    int removed = 0;
    for (const std::string& name : leftovers) {
        struct stat st {};
        if (!IoFault(IoCall::Stat) &&
            ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            !IoFault(IoCall::Unlink) && ::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

int SafeWriteFileAt(int dirFd, const std::string& name, std::string_view bytes) {
    if (!IsPlainName(name)) {
        return EINVAL;
    }
    StagedFile file;
    if (const int e = file.Open(dirFd)) {
        return e;
    }
    if (const int e = file.Write(bytes)) {
        return e;
    }
    return file.Commit(dirFd, name);
}

int SafeWriteFile(const std::string& path, std::string_view bytes) {
    const auto slash = path.rfind('/');
    std::string folder;
    std::string name;
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (!IsPlainName(name)) {
        return EINVAL;
    }
    UniqueFd dir(
        IoFault(IoCall::Open) ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno;
    }
    return SafeWriteFileAt(dir.Get(), name, bytes);
}

}  // namespace platform
