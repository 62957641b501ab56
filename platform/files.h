#pragma once
// Files and folders on disk through descriptors: opening, reading, listing, removing and
// renaming, without following links where a name is resolved in a folder. The card's record
// paths have their own seam (platform/card.h); this one serves the code that walks folders
// (log upload, stylesheet copies) and reads whole small files (pass.ini, ver.dat, velqa.ini's
// publisher certificate).
//
// A descriptor is what the other seams use too: a UniqueFd closes it. A folder descriptor is
// opened for reading and can be given to every function here that takes `dirFd`. `name`
// arguments are one path component (no separator) unless a function says otherwise.
//
// Results are 0 for success or an errno value. Any thread may call these functions. Each call
// that can fail on the card passes the fault seam (platform/io_fault.h) first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// Opens the regular file at `path` for reading. Returns 0 and sets `file`, or an errno
// (EISDIR or EINVAL for something that is not a regular file; a FIFO never blocks the open).
// Another writer is kept out while the file is open where the system can do that (Windows).
int OpenRegularFile(const std::string& path, UniqueFd* file);

// The same for `name` taken relative to the folder `dirFd`; `name` may hold folders and may
// be absolute (then `dirFd` is not used). Links are followed: the name comes from a setting.
int OpenRegularFileAt(int dirFd, const std::string& name, UniqueFd* file);

// Opens the regular file `name` (one component) of the folder `dirFd` for reading; a link
// under that name is refused. Returns 0 and sets `file`, or an errno as OpenRegularFile.
int OpenFileInFolder(int dirFd, const std::string& name, UniqueFd* file);

// A second descriptor of what `fd` has open, owned by `copy`. Returns 0 or an errno.
int DuplicateDescriptor(int fd, UniqueFd* copy);

// The size of the regular file open at `fd`, or nothing when it is not a regular file or
// cannot be examined.
std::optional<std::uint64_t> RegularFileSize(int fd);

// Reads up to `size` bytes at the file's position into `buffer`: the number read, 0 at the
// end, or -1 with errno set. An interrupted read is repeated.
long long ReadSome(int fd, void* buffer, std::size_t size);

// Reads up to `size` bytes at `offset`: the number read, 0 at the end, or -1 with errno set.
// On POSIX systems the file's position is neither used nor moved; on Windows it is left
// unspecified, so a descriptor is read either with ReadAt or with ReadSome, not both.
long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// The content of the regular file at `path` up to `limit` bytes (a longer file is read that
// far), or nothing when it cannot be opened or read.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

// Makes a new, empty file for reading and writing, for content held only while the program
// needs it: no other process can open it by name, and it vanishes when closed (and when the
// process dies). In $TMPDIR (or /tmp) without a name where the file system allows it, else
// named and unlinked at once; on Windows in the user's temporary folder, deleted on close and
// shared with nobody. Returns 0 and sets `file`, or an errno.
int OpenAnonymousFile(UniqueFd* file);

// Writes all `size` bytes of `data` at the file's position. Returns 0 or an errno.
int WriteAll(int fd, const void* data, std::size_t size);

// Opens the folder at `path`. With `refuseLink`, a link as the last component of `path` is
// refused (links earlier in the path are followed). Returns 0 and sets `folder`, or an errno.
int OpenFolder(const std::string& path, bool refuseLink, UniqueFd* folder);

// Opens the subfolder `name` of `dirFd`; a link under that name is refused. Returns 0 and
// sets `folder`, or an errno.
int OpenSubfolder(int dirFd, const std::string& name, UniqueFd* folder);

// What a folder entry is, without following a link.
enum class EntryKind { File, Folder, Other };

struct FolderEntry {
    std::string name;  // UTF-8 on Windows; the file system's bytes elsewhere
    EntryKind kind = EntryKind::Other;
};

// The entries of the folder `dirFd` in the order the file system gives them, without "."
// and "..". Links, devices and whatever cannot be examined are EntryKind::Other. Returns 0
// and fills `entries`, or an errno.
int ListFolder(int dirFd, std::vector<FolderEntry>* entries);

// What `name` of `dirFd` is, without following a link, or nothing when there is nothing
// under that name (or it cannot be examined).
std::optional<EntryKind> EntryKindAt(int dirFd, const std::string& name);

// Removes the file (or link) `name` of `dirFd`; a folder is refused.
int RemoveFileAt(int dirFd, const std::string& name);

// Removes the empty folder `name` of `dirFd`.
int RemoveFolderAt(int dirFd, const std::string& name);

// True when entries of the folder `dirFd` may be removed: its file system is not mounted
// read-only (a locked card) and this process may change the folder.
bool CanRemoveEntriesOf(int dirFd);

// Removes the empty folder at `path`.
int RemoveFolder(const std::string& path);

// Renames `from` to `to` in the folder `dirFd`; fails with EEXIST, changing nothing, when
// `to` exists.
int RenameNoReplaceAt(int dirFd, const std::string& from, const std::string& to);

// Lets the file `name` of `dirFd` be run as a program (mode 0755 on POSIX systems; every
// file may be run on Windows). On a FAT or exFAT card whose mount refuses the change, the mount
// decides, and the program is started through the loader instead: that is no failure.
int MakeExecutableAt(int dirFd, const std::string& name);

// Who a regular file is and how it looks now: equal identities mean the same file, unchanged
// as far as its size and modification time tell.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own unit
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file `name` of `dirFd`, or nothing when there is none (a
// link, a folder and a device count as none).
std::optional<FileIdentity> IdentifyFileAt(int dirFd, const std::string& name);

// The identity of the regular file open at `fd`, or nothing when it is not one.
std::optional<FileIdentity> IdentifyFile(int fd);

// The identity of the folder open at `fd` (its device and file number; size and time 0), or
// nothing when it is not a folder.
std::optional<FileIdentity> IdentifyFolder(int fd);

// True when `path` is absolute on this system ("/…"; "D:\…", "D:/…" or "\\server\share…"
// on Windows).
bool IsAbsolutePath(const std::string& path);

}  // namespace platform
