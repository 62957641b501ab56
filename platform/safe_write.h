#pragma once
// Safe replacement of files: the new content goes into a temporary file in the target's file
// system and takes the final name by an atomic rename; the flushes around the rename put the
// content on the device before the final name on the device points at it.
// A failure at any step leaves the previous file byte for byte and no temporary file behind.
// After a successful commit the file is durable: a pulled card or a power cut leaves the old
// bytes or the new ones under the final name, never a mix, on FAT and exFAT cards as on other
// file systems (the flushes each one needs are chosen by its kind; see safe_write.cpp).
//
// Results are 0 for success or an errno value that says what went wrong. Every function here
// may be called from any thread; two writers of the same final name race only for which
// complete content wins.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

class StagedFile;

// The commits of one run, made durable as a whole. Where the file system lets files wait for
// their names (FAT), a commit hands its staged file to the batch, and Commit() later gives
// every waiting file its name with a few flushes for all of them (docs/internals/flush-order.md);
// elsewhere each commit is durable by itself and the batch only remembers its file system.
// Finish() then writes what the commits left to the card as a whole (on FAT, the clusters the
// replaced files gave back and the free-space count), so that a check of the card finds nothing
// to mend. A run calls Finish() before it writes its record of what it wrote.
// Destroying a batch with files still waiting discards them: their names keep what they had.
// One thread at a time.
class CommitBatch {
  public:
    CommitBatch();
    ~CommitBatch();
    CommitBatch(const CommitBatch&) = delete;
    CommitBatch& operator=(const CommitBatch&) = delete;

    // Where to stage a file that will take its name in `targetFolderFd`, for a batch whose card
    // root is `rootFd`: the root where files wait for their names in a batch (so that no folder
    // holds both a file's temporary name and the final names of others), else the target's
    // folder (the rename then changes that folder alone).
    static int StagingFolderFor(int rootFd, int targetFolderFd);

    // Remembers the file system of the folder `folderFd` (kept as a duplicate descriptor, one
    // per file system).
    void Add(int folderFd);
    // Notes a flush that failed after a commit had renamed its file (reported by Finish()).
    void Fail(int error);
    // A folder was just made in `parentFd` for files of this batch: it is made durable before
    // any waiting file takes its name (instead of a flush of its own).
    void NoteNewFolder(int parentFd);

    // Files waiting for their names, and whether the batch is due to be committed: it holds
    // enough files, or its oldest was started long enough ago (well within the time after
    // which the kernel writes metadata back by itself).
    std::size_t Pending() const;
    bool Due() const;

    // Gives every waiting file its name, in the order they came (but a new name in the folder
    // it was staged in, which comes after the others), each replacing what had it.
    // 0 when all did; otherwise the errno of the first that could not, whose tag FailedTag()
    // gives: that file and the ones after it keep what their names had (their temporary files
    // are removed), and when the failure came before any rename (its content could not be made
    // durable), so do all. The renamed files are durable, or a flush failed and is noted for
    // Finish(). The tags of the files renamed are collected for TakeNamed().
    int Commit();
    std::uint64_t FailedTag() const { return failedTag_; }
    std::vector<std::uint64_t> TakeNamed();

    // Commit(), then flushes each remembered file system once and forgets them. 0, or the
    // first errno of Commit(), of a flush here or of one noted by Fail(): the files may then
    // not survive a power cut.
    int Finish();

  private:
    friend class StagedFile;
    struct Waiting;
    // Takes `file` to wait for the name `name` in `dirFd`; 0 or an errno (then `file` is
    // discarded and nothing changed).
    int Take(StagedFile&& file, int dirFd, const std::string& name, std::uint64_t tag);

    std::vector<Waiting> pending_;
    std::vector<UniqueFd> durableFirst_;  // folders made or grown for waiting files
    std::vector<UniqueFd> fileSystems_;
    std::vector<std::uint64_t> named_;
    std::uint64_t failedTag_ = 0;
    int error_ = 0;
};

// Writes `bytes` as the whole new content of the file at `path`, replacing it atomically (or
// creating it). The folder of `path` must exist; it is never created. When `path` names a
// symbolic link, the link itself is replaced, never the file it points to. An existing
// file's permission bits are kept. With a `batch`, the commit is the batch's (see
// StagedFile::Commit: on FAT the file waits there for its name).
int SafeWriteFile(const std::string& path, std::string_view bytes, CommitBatch* batch = nullptr);

// The same for the file `name` (one path component) in the folder `dirFd`, which must be
// opened for reading (O_RDONLY | O_DIRECTORY).
int SafeWriteFileAt(int dirFd, const std::string& name, std::string_view bytes,
                    CommitBatch* batch = nullptr);

// A file that is written piece by piece and takes its final name only when complete, for
// content too large to hold in memory (downloads). Open() creates the temporary file in a
// folder; Write() appends; Commit() flushes it and renames it over the final name, which
// may lie in another folder of the same file system. A StagedFile that is destroyed, moved
// over or discarded before Commit() removes its temporary file; so does any failed call.
// Where the file system allows it the temporary file has no name at all until Commit(), so
// even a killed process leaves nothing behind. One thread at a time per object.
class StagedFile {
  public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Starts a new, empty temporary file in the folder `dirFd` (opened for reading; the
    // object keeps its own duplicate). A file started earlier by this object is discarded.
    int Open(int dirFd);

    // Appends `bytes`. On failure the temporary file is removed and every later call fails
    // with the same error.
    int Write(std::string_view bytes);

    // Flushes the content, gives it the name `name` in the folder `dirFd` (opened for reading,
    // same file system as the folder given to Open()), replacing what had that name, and
    // flushes the folders and the file again as the file system needs, so that the new name
    // and content are durable when it returns. With a `batch`, the card-wide flush is left to
    // batch->Finish(); without one it is made here. Where the file system lets files wait for
    // their names (FAT), a `batch` takes the file instead: it keeps its temporary name until
    // batch->Commit(), which reports failures with `tag`; a 0 here then says only that the
    // file could take its name (a folder that must grow for it has grown). An existing file's
    // permission bits are kept. On failure the temporary file is removed and what had the name
    // is left as it was. Once the rename is done the commit succeeds: a flush that fails after
    // it is noted in `batch` (Finish() reports it) and ignored without one. Either way the
    // object is closed afterwards.
    int Commit(int dirFd, const std::string& name, CommitBatch* batch = nullptr,
               std::uint64_t tag = 0);

    // Removes the temporary file; nothing else changes. Harmless when nothing is open.
    void Discard() noexcept;

    bool IsOpen() const { return static_cast<bool>(file_); }
    // The temporary file, open for reading and writing (for checking the content before
    // Commit; read it with pread, since writes go to the end), or -1 when nothing is open.
    // Owned by the object.
    int Descriptor() const { return file_.Get(); }
    std::uint64_t BytesWritten() const { return written_; }

  private:
    friend class CommitBatch;
    UniqueFd folder_;       // where the temporary file lies
    UniqueFd file_;         // the temporary file, open for writing
    std::string tempName_;  // its name in folder_, or empty while it has none
    std::uint64_t written_ = 0;
    int error_ = 0;  // the failure that closed the object, reported by later calls
    std::chrono::steady_clock::time_point opened_{};  // when Open() started it
};

// Moving hands the staged file over; the moved-from object holds nothing.
inline StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      tempName_(std::move(other.tempName_)),
      written_(other.written_),
      error_(other.error_),
      opened_(other.opened_) {
    other.tempName_.clear();
    other.written_ = 0;
    other.error_ = 0;
}

inline StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        tempName_ = std::move(other.tempName_);
        written_ = other.written_;
        error_ = other.error_;
        opened_ = other.opened_;
        other.tempName_.clear();
        other.written_ = 0;
        other.error_ = 0;
    }
    return *this;
}

// True when `name` is exactly a name this module gives temporary files (".velqa-tmp-"
// followed by 12 lower-case letters or digits) or the empty files that hold a place in a
// folder for a file waiting in a batch (".velqa-pad-" and 2 to 244 lower-case letters or
// digits; "~VQ", 5 letters or digits and ".TMP", all in one case). Where the file system cannot
// make unnamed temporary files (FAT), a killed process leaves such files behind.
bool IsTempFileName(std::string_view name);

// Removes the temporary files that a killed writer left in the folder `dirFd` (opened for
// reading): regular files whose names pass IsTempFileName. Nothing else is touched, no link is
// followed, and subfolders are not entered. Returns the number of files removed. A writer
// working in the same folder at the same time loses its temporary file and fails; the previous
// file stays whole either way.
int RemoveLeftoverTempFiles(int dirFd);

// Test seams. Every call on the file system here can be made to fail through
// platform/io_fault.h.

// When true, temporary files always get a name and commits make the flushes of FAT, as on a
// FAT card (which cannot create unnamed files). Lets tests cover both ways.
void ForceNamedTempFilesForTesting(bool forced);

// The directory slots a name takes in a FAT folder (1 for an 8.3 name stored alone, else one
// for every 13 UTF-16 units and one for the short alias), where the mount stores all-lower-case
// 8.3 names alone (`lowerCaseShortNames`, "shortname=winnt") or not; as the batch's
// placeholders count them.
std::size_t FatSlotsForTesting(std::string_view name, bool lowerCaseShortNames);

}  // namespace platform
