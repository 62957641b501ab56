/*
 * Implements file and folder operations in POSIX style on top of the Win32 API: callers hold
 * integer descriptors and get errno values back. A call that takes a descriptor first asks
 * win_util for its HANDLE or its path; a new HANDLE is turned into a descriptor before it reaches
 * the caller's UniqueFd. Operations on a name inside a folder are done by path: the folder's path
 * is read from its descriptor, the name is joined to it, and an empty folder path ends the call
 * early. Nothing is kept here between calls, so each call looks the path up again.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/win/win_util.h"

namespace platform {
namespace {

using win::Join;
using win::LastErrno;
using win::PathOf;
using win::Widen;

// Opens `path` for reading as a regular file; with `refuseLink` a link is refused (ELOOP),
// otherwise followed. Other processes may read the file but not write it while it is open.
int OpenRegularPath(const std::wstring& path, bool refuseLink, UniqueFd* file) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                        (refuseLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Sharing is for reading only, so the open fails while another process holds the file for
    // writing. Leaving out FILE_SHARE_DELETE also keeps the file from being deleted or renamed as
    // long as this handle lives.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened this way; say so as POSIX systems do.
        const int e = LastErrno();
        // Windows answers "access denied" both for a folder and for a file the user may not read,
        // so the kind of the path is asked to tell the two apart.
        return e == EACCES && win::KindOf(path) == win::Kind::Folder ? EISDIR : e;
    }
    // The checks run on the open handle, not on the path, so they describe the very file that will
    // be read even if the name is given to another one meanwhile.
    BY_HANDLE_FILE_INFORMATION info{};
    int e = 0;
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        e = EINVAL;
    } else if (!::GetFileInformationByHandle(handle, &info)) {
        e = LastErrno();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        e = ELOOP;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        e = EISDIR;
    }
    if (e != 0) {
        ::CloseHandle(handle);
        return e;
    }
    const int fd = win::DescriptorFor(handle);
    if (fd < 0) {
        return errno;
    }
    // The caller's UniqueFd changes only here, after each check has passed; on an error it keeps
    // what it held.
    file->Reset(fd);
    return 0;
}

// The path of `name` in the folder `dirFd`, or empty when the folder has no path.
std::wstring PathAt(int dirFd, const std::string& name) {
    const std::wstring folder = PathOf(dirFd);
    return folder.empty() ? std::wstring() : Join(folder, Widen(name));
}

// Joins the two halves of a FILETIME into one count of 100-nanosecond steps: high 1 and low 2 give
// 4294967298. The high half is widened before the shift, which would otherwise push its bits out
// of 32.
std::int64_t Ticks(const FILETIME& time) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 |
                                     time.dwLowDateTime);
}

// The identity of the regular file open as `handle`; nothing for anything else.
std::optional<FileIdentity> IdentityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    // A folder, a link, a device or a pipe has no identity here, and RegularFileSize relies on
    // this to give no size for them.
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        ::GetFileType(handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    // The file index is unique only within its volume, so it means something only together with
    // `device`.
    id.file = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    id.modified = Ticks(info.ftLastWriteTime);
    return id;
}

}  // namespace

int OpenRegularFile(const std::string& path, UniqueFd* file) {
    return OpenRegularPath(Widen(path), false, file);
}

// An absolute `name` is opened as it stands and `dirFd` is not looked at. Links are followed,
// unlike in OpenFileInFolder.
int OpenRegularFileAt(int dirFd, const std::string& name, UniqueFd* file) {
    if (IsAbsolutePath(name)) {
        return OpenRegularFile(name, file);
    }
    const std::wstring path = PathAt(dirFd, name);
    return path.empty() ? EBADF : OpenRegularPath(path, false, file);
}

// Stricter than OpenRegularFileAt: the name must pass IsPlainName, and a link is refused with
// ELOOP instead of followed.
int OpenFileInFolder(int dirFd, const std::string& name, UniqueFd* file) {
    if (!win::IsPlainName(name)) {
        return EINVAL;
    }
    const std::wstring path = PathAt(dirFd, name);
    return path.empty() ? EBADF : OpenRegularPath(path, true, file);
}

// Both descriptors refer to the same open file, so they share one file position: reading through
// one moves the other.
int DuplicateDescriptor(int fd, UniqueFd* copy) {
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), win::HandleOf(fd), ::GetCurrentProcess(),
                           &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return LastErrno();
    }
    const int copied = win::DescriptorFor(duplicate);
    if (copied < 0) {
        return errno;
    }
    copy->Reset(copied);
    return 0;
}

std::optional<std::uint64_t> RegularFileSize(int fd) {
    const auto id = IdentityOf(win::HandleOf(fd));
    if (!id) {
        return std::nullopt;
    }
    return id->size;
}

// Returns the bytes read, 0 at the end of a file, or -1 with errno set. One call reads at most 1
// GiB, as ReadFile counts in 32 bits: a request for 5 GiB gives 1 GiB or less, so callers must
// loop.
long long ReadSome(int fd, void* buffer, std::size_t size) {
    const HANDLE handle = win::HandleOf(fd);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle, buffer, want, &got, nullptr)) {
        errno = LastErrno();
        return -1;
    }
    return got;
}

long long ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    const HANDLE handle = win::HandleOf(fd);
    OVERLAPPED at{};
    // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle, buffer, want, &got, &at)) {
        // With an explicit offset, a read that starts at or after the end fails with this error
        // instead of succeeding with no bytes. It is turned into 0 so that callers see the end as
        // they do in ReadSome.
        if (::GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        errno = LastErrno();
        return -1;
    }
    return got;
}

// The file does have a name in the temporary folder, but it is opened with no sharing and Windows
// deletes it once its last handle is closed.
int OpenAnonymousFile(UniqueFd* file) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) {
        return LastErrno();
    }
    // Process id, tick count and attempt number make a clash unlikely; CREATE_NEW detects one, and
    // only then is the next number tried. Another error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring path =
            Join(folder, L"velqa-held-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt) +
                             L".tmp");
        const HANDLE handle = ::CreateFileW(
            path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            const int fd = win::DescriptorFor(handle);
            if (fd < 0) {
                return errno;
            }
            file->Reset(fd);
            return 0;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return LastErrno();
        }
    }
    return EEXIST;
}

// Writes from the current file position in pieces of at most 1 GiB, so 3 GiB take at least three
// writes. After an error, part of the data may already be in the file.
int WriteAll(int fd, const void* data, std::size_t size) {
    const HANDLE handle = win::HandleOf(fd);
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD wrote = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(handle, bytes, chunk, &wrote, nullptr)) {
            return LastErrno();
        }
        // A write that succeeds without taking a byte would otherwise repeat this loop forever.
        if (wrote == 0) {
            return EIO;
        }
        bytes += wrote;
        size -= wrote;
    }
    return 0;
}

int OpenFolder(const std::string& path, bool refuseLink, UniqueFd* folder) {
    return win::OpenFolderPath(Widen(path), refuseLink, folder);
}

int OpenSubfolder(int dirFd, const std::string& name, UniqueFd* folder) {
    if (!win::IsPlainName(name)) {
        return EINVAL;
    }
    const std::wstring path = PathAt(dirFd, name);
    return path.empty() ? EBADF : win::OpenFolderPath(path, true, folder);
}

int ListFolder(int dirFd, std::vector<FolderEntry>* entries) {
    entries->clear();
    const std::wstring folder = PathOf(dirFd);
    if (folder.empty()) {
        return EBADF;
    }
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileExW(Join(folder, L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        // The root of a volume has no "." and ".." entries, so an empty one reports "not found";
        // that is an empty list, not a failure.
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : LastErrno();
    }
    int result = 0;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") {
            // In a do-while loop this jumps to the condition, so FindNextFileW still moves on.
            continue;
        }
        EntryKind kind = EntryKind::File;
        // Tested before the folder attribute because a junction carries both: it is listed as
        // Other, and a caller that descends into Folder entries does not follow it.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) !=
            0) {
            kind = EntryKind::Other;
        } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            kind = EntryKind::Folder;
        }
        entries->push_back({win::Narrow(name), kind});
    } while (::FindNextFileW(find, &found));
    // The error must be read before FindClose, which may change it. If the listing broke off, the
    // entries found so far stay in the list beside the returned error.
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        result = LastErrno();
    }
    ::FindClose(find);
    return result;
}

std::optional<EntryKind> EntryKindAt(int dirFd, const std::string& name) {
    const std::wstring path = PathAt(dirFd, name);
    switch (path.empty() ? win::Kind::Missing : win::KindOf(path)) {
        case win::Kind::Missing:
            return std::nullopt;
        case win::Kind::File:
            return EntryKind::File;
        case win::Kind::Folder:
            return EntryKind::Folder;
        default:
            return EntryKind::Other;
    }
}

int RemoveFileAt(int dirFd, const std::string& name) {
    const std::wstring path = PathAt(dirFd, name);
    if (path.empty()) {
        return EBADF;
    }
    // DeleteFileW would report a folder as "access denied"; asking first gives the clearer EISDIR.
    if (win::KindOf(path) == win::Kind::Folder) {
        return EISDIR;
    }
    return ::DeleteFileW(path.c_str()) ? 0 : LastErrno();
}

int RemoveFolderAt(int dirFd, const std::string& name) {
    const std::wstring path = PathAt(dirFd, name);
    if (path.empty()) {
        return EBADF;
    }
    return ::RemoveDirectoryW(path.c_str()) ? 0 : LastErrno();
}

// Says no only when the folder's path cannot be resolved or its volume is reported read-only. A
// failed volume query does not count as read-only, and permissions are not examined, so a removal
// can still fail after true.
bool CanRemoveEntriesOf(int dirFd) {
    const std::wstring path = PathOf(dirFd);
    if (path.empty()) {
        return false;
    }
    wchar_t volume[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (::GetVolumePathNameW(path.c_str(), volume, MAX_PATH) &&
        ::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME) != 0) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

int RemoveFolder(const std::string& path) {
    return ::RemoveDirectoryW(Widen(path).c_str()) ? 0 : LastErrno();
}

int RenameNoReplaceAt(int dirFd, const std::string& from, const std::string& to) {
    const std::wstring folder = PathOf(dirFd);
    if (folder.empty()) {
        return EBADF;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
    return ::MoveFileExW(Join(folder, Widen(from)).c_str(), Join(folder, Widen(to)).c_str(), 0)
               ? 0
               : LastErrno();
}

// Changes nothing, since Windows has no executable bit to set; it only reports whether `name` is a
// file there, with ENOENT for anything else.
int MakeExecutableAt(int dirFd, const std::string& name) {
    const std::wstring path = PathAt(dirFd, name);
    return !path.empty() && win::KindOf(path) == win::Kind::File ? 0 : ENOENT;
}

std::optional<FileIdentity> IdentifyFileAt(int dirFd, const std::string& name) {
    const std::wstring path = PathAt(dirFd, name);
    if (path.empty()) {
        return std::nullopt;
    }
    // Asking for attributes only, with all sharing allowed, lets this work while others have the
    // file open. The flags open a link itself, and a folder too, so that IdentityOf can turn both
    // down.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    auto id = IdentityOf(handle);
    ::CloseHandle(handle);
    return id;
}

std::optional<FileIdentity> IdentifyFile(int fd) {
    return IdentityOf(win::HandleOf(fd));
}

std::optional<FileIdentity> IdentifyFolder(int fd) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(win::HandleOf(fd), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    // Size and time keep their FileIdentity defaults, so compare the result only with another
    // folder identity.
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    id.file = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

// True for "C:\x", "c:/" and "\\server". "C:x" depends on the drive's current folder and "\x" on
// the current drive, so both are relative here.
bool IsAbsolutePath(const std::string& path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && path[1] == ':' && separator(path[2])) {
        const char drive = path[0];
        return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    }
    return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

}  // namespace platform
