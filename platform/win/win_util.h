#pragma once
// Helpers of the Windows implementations of the platform seams (platform/win only).
//
// Descriptors: the seams hand out C runtime descriptors, as on POSIX systems, so that
// UniqueFd and every interface that takes an `int` work unchanged. On Windows such a
// descriptor wraps a handle (_open_osfhandle); folders are handles opened with
// FILE_FLAG_BACKUP_SEMANTICS. Closing the descriptor closes the handle.
//
// Paths: texts are UTF-8 inside the program and UTF-16 at the Windows API. A folder
// descriptor's path is asked from the system (GetFinalPathNameByHandleW), so it names the
// folder even after it was renamed; names are joined to it with a backslash.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform::win {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The errno value closest to a Windows error code (EIO for the ones without one).
int ErrnoFrom(DWORD error);
// ErrnoFrom(GetLastError()).
int LastErrno();

// The handle behind a descriptor, or INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd);
// Wraps `handle` in a descriptor that owns it. On failure the handle is closed and -1 is
// returned (errno set).
int DescriptorFor(HANDLE handle);

// The full path of the open file or folder `fd` ("\\?\D:\card\sub"), empty on failure.
std::wstring PathOf(int fd);
// `folder` and `name` joined with one backslash.
std::wstring Join(const std::wstring& folder, std::wstring_view name);

// A name that may stand alone in a folder: not empty, not "." or "..", no separator, no colon
// (a stream), no NUL byte.
bool IsPlainName(std::string_view name);

// Opens the folder at `path` for listing and as the folder of later calls. With
// `refuseLink`, a folder that is a link (a reparse point) is refused with ELOOP. Returns 0
// and sets `folder`, or an errno.
int OpenFolderPath(const std::wstring& path, bool refuseLink, UniqueFd* folder);

// What a name in a folder is, without following a link.
enum class Kind { Missing, File, Folder, Link, Other };
Kind KindOf(const std::wstring& path);

}  // namespace platform::win
