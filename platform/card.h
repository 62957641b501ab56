#pragma once
// Files on the card, named by record paths: relative paths whose folders are separated by
// backslashes (a slash separates folders too), UTF-8. Every function here resolves a path
// beneath a card root folder, given as a descriptor opened for reading (OpenCardRoot), and
// follows no symbolic link on the way, neither inside the card nor out of it (a FAT card has
// none); a link where a folder or file is expected is an error. Empty and "." components are
// skipped; a ".." component is refused.
//
// Results are 0 for success or an errno value. Any thread may call these functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class CommitBatch;

// True when `recordPath` stays beneath the folder it is taken relative to: it does not begin
// with a backslash or a slash, contains no colon, and has no ".." component (backslash and
// slash both separate components).
bool IsConfinedRecordPath(std::string_view recordPath);

// Opens the folder `path` as a card root (symbolic links in `path` itself are followed: the
// root is chosen by the program, not by a record). Returns 0 and sets `root`, or an errno.
int OpenCardRoot(const std::string& path, UniqueFd* root);

// Size of the regular file at `recordPath`, or nothing when there is none, it is not a
// regular file or it cannot be reached.
std::optional<std::uint64_t> CardFileSize(int rootFd, std::string_view recordPath);

// Opens the regular file at `recordPath` for reading. Returns 0 and sets `file` (and `size`,
// when given, to the file's size as the open descriptor has it), or an errno (EISDIR / EINVAL
// for something that is not a regular file, ELOOP or ENOTDIR for a link). Where the kernel
// allows it the whole path is resolved by one openat2, so a file costs one open.
int OpenCardFile(int rootFd, std::string_view recordPath, UniqueFd* file,
                 std::uint64_t* size = nullptr);

// Creates the folders along `recordPath`: every component but the last, in order; folders
// that exist already are fine. On failure the folders this call created are removed again.
// A path with a single component creates nothing and succeeds. Each new folder is made durable
// at once, or, with a `batch`, before any file of the batch takes its name.
int CreateCardFolders(int rootFd, std::string_view recordPath, CommitBatch* batch = nullptr);

// The bytes free for this process on the card of `rootFd`, or nothing when it cannot be told.
std::optional<std::uint64_t> CardFreeBytes(int rootFd);

// The place of a record's file: the folder that holds it and its name in that folder.
struct CardPlace {
    UniqueFd folder;  // opened for reading, suitable for SafeWriteFileAt / StagedFile::Commit
    std::string name;
};

// Finds the folder of `recordPath` (which must exist; see CreateCardFolders) and the file's
// name in it. Returns 0 and fills `place`, or an errno (EINVAL for a path without a file
// name).
int LocateCardFile(int rootFd, std::string_view recordPath, CardPlace* place);

// True when the folder `folderFd` holds a regular file `name` that may not be written over: its
// owner has no write permission (a read-only file; on a FAT card, the read-only attribute), or
// this process may not write it. Such a file is one that "create or truncate" would refuse,
// even for root, who could otherwise replace it. False for a missing file and for anything
// that is not a regular file.
bool IsReadOnlyFile(int folderFd, const std::string& name);

// Makes room on a nearly full card for new content of `newSize` bytes that is to replace the
// file at `recordPath`. The new content is staged beside the old file, so the card needs room
// for both; when the free space is smaller than the new size but the new size fits in the free
// space together with the old file, the old file is removed now, as writing over it would have
// done. In every other case nothing changes: the content fits already, it would not fit
// either way, or there is no old regular file of this card (a missing file, a folder, a link,
// a read-only file, one with other hard links, one on another file system). Returns true
// when it removed the file.
bool MakeRoomForReplacement(int rootFd, std::string_view recordPath, std::uint64_t newSize);

// Creates the folders along `recordPath` and then writes `bytes` as the file's whole
// content through the safe-write helper (the previous file stays intact on failure).
int ReplaceCardFile(int rootFd, std::string_view recordPath, std::string_view bytes);

// The drive root of the card that holds the program at `programPath`: the mount point of the
// file system the program lies on, found by walking up from the program's folder until the
// device changes (on Windows the volume's root: the drive "D:", a share "\\server\share"
// or a folder where the volume is mounted). Never ends in a separator, except "/" itself, so
// that root + "/logs" names the card's log folder. Empty when the path cannot be examined.
std::string DriveRootOf(const std::string& programPath);

// True when `root`, as DriveRootOf gives it, is the system's own drive ("/", or the drive of
// the Windows folder), which is never a card.
bool IsSystemDriveRoot(const std::string& root);

// The root of the card that the program at `programPath` runs from: DriveRootOf(programPath)
// when the program lies in that root folder itself ("D:" for "D:\velqa.exe", the mount point
// on Linux) and it is not the system's drive. Empty otherwise: a program in a folder below
// the root of its file system does not run from a card's root, and that root's "logs" are not
// its card's.
std::string CardRootOfProgram(const std::string& programPath);

// When true, paths are always resolved component by component, as on kernels without
// openat2. Lets tests cover both ways.
void ForceComponentWalkForTesting(bool forced);

}  // namespace platform
