#include "platform/card.h"

#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/record_path.h"
#include "platform/safe_write.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

using win::Join;
using win::Kind;
using win::KindOf;
using win::LastErrno;
using win::Widen;

// The path of the folder reached by `parts[0, count)` beneath `rootFd`, checking on the way
// that each step is a real folder and not a link (a junction or a symbolic link).
int FolderPath(int rootFd, const std::vector<std::string>& parts, std::size_t count,
               std::wstring* path) {
    std::wstring current = win::PathOf(rootFd);
    if (current.empty()) {
        return EBADF;
    }
    // With a count of 0 the result is the root folder itself.
    for (std::size_t i = 0; i < count; ++i) {
        if (!win::IsPlainName(parts[i])) {
            return EINVAL;
        }
        current = Join(current, Widen(parts[i]));
        // Each level is checked before the next is joined, since Windows would silently follow a
        // link in the middle of a longer path.
        switch (KindOf(current)) {
            case Kind::Folder:
                break;
            case Kind::Missing:
                return ENOENT;
            case Kind::Link:
                return ELOOP;
            default:
                return ENOTDIR;
        }
    }
    *path = std::move(current);
    return 0;
}

// The folder path and the file name of `recordPath`.
int Resolve(int rootFd, std::string_view recordPath, std::wstring* folder, std::string* name) {
    RecordComponents c;
    if (const int e = SplitRecordPath(recordPath, &c)) {
        return e;
    }
    // A trailing separator names a folder, so such a path has no file name to return.
    if (c.parts.empty() || c.trailingSeparator) {
        return EINVAL;
    }
    if (!win::IsPlainName(c.parts.back())) {
        return EINVAL;
    }
    // The last part is left unchecked and may be missing: for the parts "a", "b" and "c.bin" only
    // "a" and "b" must be real folders. Callers examine the file themselves.
    if (const int e = FolderPath(rootFd, c.parts, c.parts.size() - 1, folder)) {
        return e;
    }
    *name = c.parts.back();
    return 0;
}

}  // namespace

void ForceComponentWalkForTesting(bool) {
    // Paths are always resolved component by component here.
}

int OpenCardRoot(const std::string& path, UniqueFd* root) {
    return win::OpenFolderPath(Widen(path), false, root);
}

int LocateCardFile(int rootFd, std::string_view recordPath, CardPlace* place) {
    std::wstring folderPath;
    std::string name;
    if (const int e = Resolve(rootFd, recordPath, &folderPath, &name)) {
        return e;
    }
    // Opened into a local owner first, so `place` stays unchanged on failure.
    UniqueFd folder;
    if (const int e = win::OpenFolderPath(folderPath, true, &folder)) {
        return e;
    }
    place->folder = std::move(folder);
    place->name = std::move(name);
    return 0;
}

std::optional<std::uint64_t> CardFileSize(int rootFd, std::string_view recordPath) {
    std::wstring folder;
    std::string name;
    if (Resolve(rootFd, recordPath, &folder, &name) != 0) {
        return std::nullopt;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // This reads the attributes of the entry itself, so a link is seen as a link and gives no
    // size, like a folder or a device.
    if (!::GetFileAttributesExW(Join(folder, Widen(name)).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return std::nullopt;
    }
    // The size comes in two 32-bit halves: high 1 and low 0x40000000 make 5 GiB.
    return static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

int OpenCardFile(int rootFd, std::string_view recordPath, UniqueFd* file, std::uint64_t* size) {
    std::wstring folder;
    std::string name;
    if (const int e = Resolve(rootFd, recordPath, &folder, &name)) {
        return e;
    }
    const std::wstring path = Join(folder, Widen(name));
    // Readers may share the file; a writer may not change it while it is read.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return LastErrno();
    }
    // The handle is examined, not the path, so the answers hold for exactly what was opened. The
    // open flags make this possible: a link is opened itself instead of its target, and backup
    // semantics let a folder open, so that it can be told apart as EISDIR.
    BY_HANDLE_FILE_INFORMATION info{};
    int e = 0;
    if (!::GetFileInformationByHandle(handle, &info)) {
        e = LastErrno();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        e = ELOOP;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        e = EISDIR;
    } else if (::GetFileType(handle) != FILE_TYPE_DISK) {
        e = EINVAL;
    }
    if (e != 0) {
        ::CloseHandle(handle);
        return e;
    }
    const int fd = win::DescriptorFor(handle);
    if (fd < 0) {
        return errno;
    }
    file->Reset(fd);
    if (size != nullptr) {
        *size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    }
    return 0;
}

// Windows writes a new folder through to the volume; a batch has nothing to add.
int CreateCardFolders(int rootFd, std::string_view recordPath, CommitBatch* /*batch*/) {
    RecordComponents c;
    if (const int e = SplitRecordPath(recordPath, &c)) {
        return e;
    }
    if (c.parts.empty()) {
        return EINVAL;
    }
    const std::size_t folders = c.trailingSeparator ? c.parts.size() : c.parts.size() - 1;
    std::wstring current = win::PathOf(rootFd);
    if (current.empty()) {
        return EBADF;
    }
    std::vector<std::wstring> created;  // the folders this call created, in order
    const auto undo = [&](int e) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            ::RemoveDirectoryW(it->c_str());
        }
        return e;
    };
    for (std::size_t i = 0; i < folders; ++i) {
        if (!win::IsPlainName(c.parts[i])) {
            return undo(EINVAL);
        }
        current = Join(current, Widen(c.parts[i]));
        if (::CreateDirectoryW(current.c_str(), nullptr)) {
            created.push_back(current);
            continue;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return undo(LastErrno());
        }
        switch (KindOf(current)) {
            case Kind::Folder:
                break;
            case Kind::Link:
                return undo(ELOOP);
            default:
                return undo(ENOTDIR);
        }
    }
    return 0;
}

// True only for an existing plain file that refuses writing; a missing file, a folder, a link or a
// bad descriptor gives false.
bool IsReadOnlyFile(int folderFd, const std::string& name) {
    const std::wstring folder = win::PathOf(folderFd);
    if (folder.empty() || !win::IsPlainName(name)) {
        return false;
    }
    const std::wstring path = Join(folder, Widen(name));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return true;
    }
    // The file's security may forbid writing it too; another process having it open does not.
    const HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Other errors, such as a sharing violation, do not count as read-only.
        return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
    }
    ::CloseHandle(handle);
    return false;
}

std::optional<std::uint64_t> CardFreeBytes(int rootFd) {
    const std::wstring rootPath = win::PathOf(rootFd);
    ULARGE_INTEGER available{};
    if (rootPath.empty() ||
        !::GetDiskFreeSpaceExW(rootPath.c_str(), &available, nullptr, nullptr)) {
        return std::nullopt;
    }
    return available.QuadPart;
}

// Deletes the old file when the new one does not fit beside it but would fit in its place. True
// means that the old file is gone and the caller must now write the new one; after false it has
// not been deleted.
bool MakeRoomForReplacement(int rootFd, std::string_view recordPath, std::uint64_t newSize) {
    const std::wstring rootPath = win::PathOf(rootFd);
    if (rootPath.empty()) {
        return false;
    }
    std::vector<wchar_t> volume(rootPath.size() + 2);
    ULARGE_INTEGER available{};
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    // The free bytes come from GetDiskFreeSpaceExW, which respects the user's quota;
    // GetDiskFreeSpaceW, which wants the volume's root, supplies the cluster size.
    if (!::GetVolumePathNameW(rootPath.c_str(), volume.data(), static_cast<DWORD>(volume.size())) ||
        !::GetDiskFreeSpaceExW(rootPath.c_str(), &available, nullptr, nullptr) ||
        !::GetDiskFreeSpaceW(volume.data(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                             &clusters) ||
        sectorsPerCluster == 0 || bytesPerSector == 0) {
        return false;
    }
    const std::uint64_t cluster = std::uint64_t{sectorsPerCluster} * bytesPerSector;
    // Rounds up to whole clusters: 5000 bytes with clusters of 4096 take 8192.
    const std::uint64_t needed = (newSize + cluster - 1) / cluster * cluster;
    if (needed <= available.QuadPart) {
        return false;
    }
    std::wstring folder;
    std::string name;
    if (Resolve(rootFd, recordPath, &folder, &name) != 0) {
        return false;
    }
    const std::wstring path = Join(folder, Widen(name));
    const HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION old{};
    BY_HANDLE_FILE_INFORMATION root{};
    const bool known = ::GetFileInformationByHandle(handle, &old) &&
                       ::GetFileInformationByHandle(win::HandleOf(rootFd), &root);
    ::CloseHandle(handle);
    // Deleting must really free space on this volume: a file with a second hard link keeps its
    // clusters, and one on another volume frees them elsewhere. A read-only file is left alone.
    if (!known ||
        (old.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                 FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) != 0 ||
        old.nNumberOfLinks != 1 || old.dwVolumeSerialNumber != root.dwVolumeSerialNumber) {
        return false;
    }
    const std::uint64_t size = std::uint64_t{old.nFileSizeHigh} << 32 | old.nFileSizeLow;
    const std::uint64_t freed = (size + cluster - 1) / cluster * cluster;
    // With 4096 bytes available and 8192 freed, a new file of 8192 fits and the old one may go;
    // one needing 16384 would not, so the old file is kept.
    if (needed > available.QuadPart + freed) {
        return false;
    }
    return ::DeleteFileW(path.c_str()) != 0;
}

int ReplaceCardFile(int rootFd, std::string_view recordPath, std::string_view bytes) {
    // The folders must come first, because LocateCardFile answers ENOENT for a missing one.
    // Folders made here stay if a later step fails.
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
    if (programPath.empty()) {
        return {};
    }
    const std::wstring path = Widen(programPath);
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            return {};
        }
        // When the buffer is too small, the result is the size needed, including the null; when it
        // fits, it is the length without it. Only a result below the buffer size therefore means
        // that the path was written.
        if (n < full.size()) {
            break;
        }
        full.resize(n + 1);
    }
    // The volume's mount point: "D:\" for a card with a drive letter, "\\server\share\" or
    // a folder where a volume is mounted.
    std::vector<wchar_t> volume(full.size() + 1);
    if (!::GetVolumePathNameW(full.data(), volume.data(), static_cast<DWORD>(volume.size()))) {
        return {};
    }
    std::wstring root = volume.data();
    // "D:\" becomes "D:", the form that CardRootOfProgram and IsSystemDriveRoot compare with.
    while (root.size() > 1 && (root.back() == L'\\' || root.back() == L'/')) {
        root.pop_back();
    }
    return win::Narrow(root);
}

// Gives the volume's root only when the program lies directly in it: "D:\client.exe" gives "D:",
// while "D:\tools\client.exe" gives an empty string.
std::string CardRootOfProgram(const std::string& programPath) {
    const std::string root = DriveRootOf(programPath);
    if (root.empty() || IsSystemDriveRoot(root)) {
        return {};
    }
    const std::wstring path = Widen(programPath);
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            return {};
        }
        if (n < full.size()) {
            break;
        }
        full.resize(n + 1);
    }
    std::wstring folder = full.data();
    const auto separator = folder.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return {};
    }
    folder.resize(separator);
    // Trimmed in the same way as DriveRootOf trims its result, or the two would not compare equal.
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    // Compares without regard to case, so "d:" matches "D:".
    return ::CompareStringOrdinal(folder.c_str(), -1, Widen(root).c_str(), -1, TRUE) == CSTR_EQUAL
               ? root
               : std::string();
}

// Expects `root` as DriveRootOf returns it: "C:" can match, "C:\" cannot. False also covers the
// case where the Windows folder or its volume cannot be found.
bool IsSystemDriveRoot(const std::string& root) {
    wchar_t windows[MAX_PATH];
    const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || root.empty()) {
        return false;
    }
    std::vector<wchar_t> volume(MAX_PATH + 1);
    if (!::GetVolumePathNameW(windows, volume.data(), static_cast<DWORD>(volume.size()))) {
        return false;
    }
    std::wstring system = volume.data();
    while (system.size() > 1 && (system.back() == L'\\' || system.back() == L'/')) {
        system.pop_back();
    }
    return ::CompareStringOrdinal(system.c_str(), -1, Widen(root).c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace platform
