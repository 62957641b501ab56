#include "platform/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/io_fault.h"
#include "platform/safe_write_names.h"

namespace platform {
namespace {

std::atomic<bool> g_forceNamed{false};

using safe_write_names::kLowerChars;
using safe_write_names::kTempPrefix;
using safe_write_names::kTempRandomChars;

// A batch is committed once it holds this many files, or once its oldest file was started this
// long ago: well within the 30 s after which the kernel writes dirty metadata back by itself.
constexpr std::size_t kBatchFiles = 100;
constexpr auto kBatchAge = std::chrono::seconds(10);

// `count` random characters of `alphabet` (36 letters and digits).
std::string RandomChars(std::size_t count, const char* alphabet) {
    std::string raw(count, '\0');
    if (::getrandom(raw.data(), count, 0) != static_cast<ssize_t>(count)) {
        std::random_device device;
        for (auto& b : raw) {
            b = static_cast<char>(device());
        }
    }
    for (auto& c : raw) {
        c = alphabet[static_cast<unsigned char>(c) % 36];
    }
    return raw;
}

// A fresh name for a temporary file: hidden, and recognisably ours.
std::string RandomTempName() {
    return std::string(kTempPrefix) + RandomChars(kTempRandomChars, kLowerChars);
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
// the old file or the new one under the name. The file is always flushed before the rename,
// so that its content and the space it takes are on the device before a name points at them.
struct CommitOrder {
    // FAT and exFAT keep a file's size and first cluster in its directory entry, and their
    // drivers write that entry when the file itself is written back, not with the folder. So
    // the file is flushed once more after the rename, and the replaced file is kept open until
    // then: its clusters are given back only once no entry on the device points at them any
    // more.
    bool flushFileAfterRename = false;
    // The Linux FAT driver: files wait in a batch and take their names together, in the order
    // of docs/internals/flush-order.md (CommitBatch::Commit).
    bool staged = false;
};

constexpr CommitOrder kClassicOrder{.flushFileAfterRename = false};
constexpr CommitOrder kEveryFlush{.flushFileAfterRename = true};
constexpr CommitOrder kFatOrder{.staged = true};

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

// Adds a duplicate of `fd` to `fds` unless one of them is `same` as it.
void AddOnce(std::vector<UniqueFd>& fds, int fd, bool (*same)(int, int)) {
    for (const UniqueFd& known : fds) {
        if (same(known.Get(), fd)) {
            return;
        }
    }
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy) {
        fds.push_back(std::move(copy));
    }
}

void AddFolderOnce(std::vector<UniqueFd>& folders, int fd) {
    AddOnce(folders, fd, IsSameFolder);
}

// --- FAT's directory slots: how many a name takes, and names that take as many -------------

// Whether the FAT file system of `dirFd` stores an all-lower-case 8.3 name without a long name
// ("shortname=winnt"); every other setting (the default "mixed", "lower", "win95") stores a
// long name for any name that is not all upper case. Read from the mount's options, once per
// file system.
bool StoresLowerCaseShortNames(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) {
        return false;
    }
    static std::mutex mutex;
    static std::map<dev_t, bool> known;
    std::lock_guard lock(mutex);
    if (const auto it = known.find(st.st_dev); it != known.end()) {
        return it->second;
    }
    bool winnt = false;
    const std::string device =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    if (FILE* mounts = std::fopen("/proc/self/mountinfo", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, mounts) != nullptr) {
            // "id parent major:minor root mount-point options ... - type source super-options"
            std::string_view text(line);
            std::size_t field = 0;
            for (int i = 0; i < 2 && field != std::string_view::npos; ++i) {
                field = text.find(' ', field + (i == 0 ? 0 : 1));
            }
            if (field == std::string_view::npos ||
                text.substr(field + 1, device.size() + 1) != device + " ") {
                continue;
            }
            const std::size_t options = text.find(" - ");
            winnt = options != std::string_view::npos &&
                    text.find("shortname=winnt", options) != std::string_view::npos;
            break;
        }
        std::fclose(mounts);
    }
    known.emplace(st.st_dev, winnt);
    return winnt;
}

// Whether FAT stores `name` as an 8.3 name alone (one directory slot): plain ASCII, a base of
// 1-8 and an extension of 0-3 characters that short names allow, and a case it can keep
// without a long name. Anything unsure counts as needing a long name.
bool IsShortOnlyName(std::string_view name, bool lowerCaseShortNames) {
    const std::size_t dot = name.find('.');
    if (name.empty() || dot == 0 ||
        (dot != std::string_view::npos && name.find('.', dot + 1) != std::string_view::npos)) {
        return false;
    }
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.size() > 8 || ext.size() > 3 || (dot != std::string_view::npos && ext.empty())) {
        return false;
    }
    constexpr std::string_view kSymbols = "!#$%&'()-@^_`{}~";
    const auto plain = [&](std::string_view part, bool* lower, bool* upper) {
        for (const char c : part) {
            if (c >= 'a' && c <= 'z') {
                *lower = true;
            } else if (c >= 'A' && c <= 'Z') {
                *upper = true;
            } else if (!(c >= '0' && c <= '9') && kSymbols.find(c) == std::string_view::npos) {
                return false;
            }
        }
        return true;
    };
    bool baseLower = false, baseUpper = false, extLower = false, extUpper = false;
    if (!plain(base, &baseLower, &baseUpper) || !plain(ext, &extLower, &extUpper)) {
        return false;
    }
    if (!lowerCaseShortNames) {
        return !baseLower && !extLower;
    }
    return !(baseLower && baseUpper) && !(extLower && extUpper);
}

// UTF-16 units of the UTF-8 text `name` (a character beyond the basic plane takes two).
std::size_t Utf16Length(std::string_view name) {
    std::size_t units = 0;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) {
            units += b >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

// The directory slots `name` takes in the FAT folder `dirFd`: one for an 8.3 name alone, else
// a slot for every 13 UTF-16 units of the long name and one for its short alias.
std::size_t FatSlotsFor(int dirFd, std::string_view name) {
    if (IsShortOnlyName(name, StoresLowerCaseShortNames(dirFd))) {
        return 1;
    }
    return 1 + (Utf16Length(name) + 12) / 13;
}

// A fresh name of an empty file that takes `slots` directory slots on FAT.
std::string PlaceholderName(std::size_t slots) {
    using namespace safe_write_names;
    if (slots <= 1) {
        return std::string(kShortPadPrefix) + RandomChars(kShortPadRandomChars, kUpperChars) +
               std::string(kShortPadSuffix);
    }
    const std::size_t length = std::min<std::size_t>(13 * (slots - 1), 255);
    return std::string(kPadPrefix) + RandomChars(length - kPadPrefix.size(), kLowerChars);
}

std::uint64_t FolderSize(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

constexpr unsigned kWriteAndWait =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

}  // namespace

void ForceNamedTempFilesForTesting(bool forced) {
    g_forceNamed.store(forced);
}

std::size_t FatSlotsForTesting(std::string_view name, bool lowerCaseShortNames) {
    return IsShortOnlyName(name, lowerCaseShortNames) ? 1 : 1 + (Utf16Length(name) + 12) / 13;
}

// --- the batch --------------------------------------------------------------------------
// The order and why it holds: docs/internals/flush-order.md.

struct CommitBatch::Waiting {
    StagedFile file;
    UniqueFd folder;  // where it takes its name
    std::string name;
    std::string placeholder;  // holds the name's place in `folder` until Commit(); or empty
    std::uint64_t tag = 0;
    bool last = false;  // a new name in its staging folder: renamed after the others
};

CommitBatch::CommitBatch() = default;

CommitBatch::~CommitBatch() {
    for (Waiting& w : pending_) {
        if (!w.placeholder.empty() && !IoFault(IoCall::Unlink)) {
            ::unlinkat(w.folder.Get(), w.placeholder.c_str(), 0);
        }
    }
}

int CommitBatch::StagingFolderFor(int rootFd, int targetFolderFd) {
    return OrderFor(targetFolderFd).staged ? rootFd : targetFolderFd;
}

void CommitBatch::Add(int folderFd) {
    AddOnce(fileSystems_, folderFd, SameFileSystem);
}

void CommitBatch::Fail(int error) {
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
    }
}

void CommitBatch::NoteNewFolder(int parentFd) {
    if (OrderFor(parentFd).staged) {
        AddFolderOnce(durableFirst_, parentFd);
    } else {
        (void)FlushFolder(parentFd);  // best effort, as the folder's own entry
    }
}

std::size_t CommitBatch::Pending() const {
    return pending_.size();
}

bool CommitBatch::Due() const {
    // A file that takes its name after the others ends its batch, so that every file after it
    // still comes after it.
    if (pending_.size() >= kBatchFiles || (!pending_.empty() && pending_.back().last)) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(pending_.begin(), pending_.end(),
                       [now](const Waiting& w) { return now - w.file.opened_ >= kBatchAge; });
}

std::vector<std::uint64_t> CommitBatch::TakeNamed() {
    std::vector<std::uint64_t> named;
    named.swap(named_);
    return named;
}

int CommitBatch::Take(StagedFile&& file, int dirFd, const std::string& name, std::uint64_t tag) {
    Waiting w;
    w.file = std::move(file);
    w.name = name;
    w.tag = tag;
    const auto fail = [&w](int e) {
        w.file.Discard();
        return e;
    };
    w.folder.Reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!w.folder) {
        return fail(errno);
    }
    // The content starts on its way to the device; Commit() waits for it.
    if (IoFault(IoCall::Flush) ||
        ::sync_file_range(w.file.file_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        return fail(errno);
    }
    struct stat st {};
    if (IoFault(IoCall::Stat)) {
        return fail(errno);
    }
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return fail(errno);
        }
        // A new name: an empty file of a name that takes as many slots holds its place in the
        // folder, so that a folder that must grow for it grows now, and is made durable before
        // any name changes (a full card refuses it here, as it would refuse the name).
        const std::uint64_t before = FolderSize(dirFd);
        const std::size_t slots = FatSlotsFor(dirFd, name);
        int made = -1;
        for (int attempt = 0; attempt < 100 && made < 0; ++attempt) {
            w.placeholder = PlaceholderName(slots);
            made = IoFault(IoCall::Open)
                       ? -1
                       : ::openat(dirFd, w.placeholder.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (made < 0 && errno != EEXIST) {
                break;
            }
        }
        if (made < 0) {
            const int e = errno;
            w.placeholder.clear();
            return fail(e);
        }
        ::close(made);
        if (FolderSize(dirFd) > before) {
            AddFolderOnce(durableFirst_, dirFd);
        }
        w.last = IsSameFolder(dirFd, w.file.folder_.Get());
    }
    pending_.push_back(std::move(w));
    return 0;
}

namespace {

// Gives the waiting file `tempName` in `stagingFd` (content `contentFd`) the name `name` in
// `folderFd`; the file it replaces stays open in `held`.
int RenameWaiting(int folderFd, int stagingFd, std::string& tempName, int contentFd,
                  const std::string& name, std::vector<UniqueFd>& held) {
    struct stat old {};
    const bool replacing = !IoFault(IoCall::Stat) &&
                           ::fstatat(folderFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode);
    if (replacing) {
        (void)::fchmod(contentFd, old.st_mode & 07777);
        held.push_back(HoldReplacedFile(folderFd, name));
    }
    if (IoFault(IoCall::Rename) ||
        ::renameat(stagingFd, tempName.c_str(), folderFd, name.c_str()) != 0) {
        return errno;
    }
    tempName.clear();  // the name now belongs to the final file
    return 0;
}

}  // namespace

int CommitBatch::Commit() {
    if (pending_.empty()) {
        durableFirst_.clear();
        return 0;
    }
    std::vector<Waiting> batch;
    batch.swap(pending_);
    std::vector<UniqueFd> durableFirst;
    durableFirst.swap(durableFirst_);
    const auto removePlaceholders = [&batch] {
        for (Waiting& w : batch) {
            if (!w.placeholder.empty() && !IoFault(IoCall::Unlink)) {
                ::unlinkat(w.folder.Get(), w.placeholder.c_str(), 0);
            }
            w.placeholder.clear();
        }
    };
    // Before any name changes, nothing of the batch is lost by failing: every file keeps what
    // its name had.
    const auto failAll = [&](std::size_t at, int e) {
        removePlaceholders();
        for (Waiting& w : batch) {
            w.file.Discard();
        }
        failedTag_ = batch[at].tag;
        return e;
    };
    // 1. Every content on the device.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (IoFault(IoCall::Flush) ||
            ::sync_file_range(batch[i].file.file_.Get(), 0, 0, kWriteAndWait) != 0) {
            return failAll(i, errno);
        }
    }
    // 2. The placeholders go: their places stay free, in folders grown where they had to.
    removePlaceholders();
    // 3. First barrier: the folders made or grown, then the staging folders (their temporary
    //    entries, which never held a cluster, and the allocation table of all the content).
    std::vector<UniqueFd> staging;
    for (const Waiting& w : batch) {
        AddFolderOnce(staging, w.file.folder_.Get());
    }
    for (const UniqueFd& folder : durableFirst) {
        if (const int e = FlushFolder(folder.Get())) {
            return failAll(0, e);
        }
    }
    for (const UniqueFd& folder : staging) {
        if (const int e = FlushFolder(folder.Get())) {
            return failAll(0, e);
        }
    }
    // 4. The names, but a new name in its own staging folder: its entry would be written with
    //    that folder's next flush, before its cluster is.
    std::vector<UniqueFd> held;
    std::vector<bool> named(batch.size(), false);
    std::vector<bool> later(batch.size(), false);
    std::size_t failedAt = batch.size();
    int error = 0;
    const auto rename = [&](std::size_t i) {
        Waiting& w = batch[i];
        return RenameWaiting(w.folder.Get(), w.file.folder_.Get(), w.file.tempName_,
                             w.file.file_.Get(), w.name, held);
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].last) {
            later[i] = true;
            continue;
        }
        if (const int e = rename(i)) {
            error = e;
            failedAt = i;
            break;
        }
        named[i] = true;
    }
    const bool anyNamed = std::find(named.begin(), named.end(), true) != named.end();
    // 5. Second barrier, first half: the temporary entries' removal, before any entry that
    //    replaces them is written with its clusters.
    if (anyNamed) {
        for (const UniqueFd& folder : staging) {
            if (const int e = FlushFolder(folder.Get())) {
                Fail(e);
            }
        }
    }
    for (std::size_t i = 0; i < failedAt; ++i) {
        if (later[i]) {
            if (const int e = rename(i)) {
                error = e;
                failedAt = i;
                break;
            }
            named[i] = true;
        }
    }
    // 6. Second barrier: every renamed file's entry with its size and first cluster (syncfs
    //    writes them; it flushes no cache on FAT, the folder's flush after it does).
    std::vector<UniqueFd> cards;
    for (const UniqueFd& folder : staging) {
        AddOnce(cards, folder.Get(), SameFileSystem);
    }
    for (const UniqueFd& card : cards) {
        if (IoFault(IoCall::Flush) || ::syncfs(card.Get()) != 0) {
            Fail(errno);
        }
        if (const int e = FlushFolder(card.Get())) {
            Fail(e);
        }
    }
    // 7. The replaced files let go of their clusters (written by the next flush: until then a
    //    cut leaves them allocated to no file).
    held.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (named[i]) {
            named_.push_back(batch[i].tag);
            Add(batch[i].folder.Get());
            batch[i].file.file_.Reset();
            batch[i].file.folder_.Reset();
        } else {
            batch[i].file.Discard();
        }
    }
    if (error != 0) {
        failedTag_ = batch[failedAt].tag;
    }
    return error;
}

int CommitBatch::Finish() {
    int result = Commit();
    if (result == 0) {
        result = error_;
    }
    error_ = 0;
    for (const UniqueFd& fs : fileSystems_) {
        // syncfs writes what no single file's flush writes: on FAT the allocation table's
        // freed clusters and the free-space count. It flushes no cache there (nor through
        // FUSE, where exfat-fuse frees a replaced file's clusters only once it is let go): a
        // folder's flush does.
        if ((IoFault(IoCall::Flush) || ::syncfs(fs.Get()) != 0) && result == 0) {
            result = errno;
        }
        if (const CommitOrder order = OrderFor(fs.Get());
            order.staged || order.flushFileAfterRename) {
            if (const int e = FlushFolder(fs.Get()); e != 0 && result == 0) {
                result = e;
            }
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
    opened_ = std::chrono::steady_clock::now();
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

int StagedFile::Commit(int dirFd, const std::string& name, CommitBatch* batch, std::uint64_t tag) {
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
    if (order.staged) {
        // The file waits in the batch, or in one of its own.
        error_ = 0;
        if (batch != nullptr) {
            return batch->Take(std::move(*this), dirFd, name, tag);
        }
        CommitBatch own;
        if (const int e = own.Take(std::move(*this), dirFd, name, tag)) {
            return e;
        }
        const int e = own.Commit();
        (void)own.Finish();
        return e;
    }
    if (IoFault(IoCall::Flush) || ::fsync(file_.Get()) != 0) {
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
    // is the batch's failure (its Finish() reports it), not this commit's.
    if (stagedElsewhere) {
        (void)FlushFolder(folder_.Get());
    }
    (void)FlushFolder(dirFd);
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

int SafeWriteFileAt(int dirFd, const std::string& name, std::string_view bytes,
                    CommitBatch* batch) {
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
    return file.Commit(dirFd, name, batch);
}

int SafeWriteFile(const std::string& path, std::string_view bytes, CommitBatch* batch) {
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
    return SafeWriteFileAt(dir.Get(), name, bytes, batch);
}

}  // namespace platform
