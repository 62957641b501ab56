#pragma once
// The stored credentials file "pass.ini" in the card folder: the unit's serial number and its
// update-service password, kept between runs. Two lines, CR LF line ends:
//   serial=<serial number>
//   sealed=<password sealed for the current user, Base64>
// A plain "pass=<password>" second line is still read (files from older tools) but never
// written. Nothing here shows a message; the caller decides what a failure means.

#include <optional>
#include <string>
#include <string_view>

namespace platform {
class CommitBatch;
}

namespace card {

inline constexpr char kCredentialsFileName[] = "pass.ini";
// Key of the sealed password line.
inline constexpr std::string_view kSealedPasswordKey = "sealed=";

struct StoredCredentials {
    bool opened = false;                  // the file could be opened and read
    std::optional<std::string> serial;    // UTF-8; invalid bytes became U+FFFD
    std::optional<std::string> password;  // UTF-8; absent when it could not be unsealed
};

// Reads "pass.ini" in `folder`. A missing or unreadable file gives `opened` false and no
// values. The first line gives the serial number when it begins with "serial=" (exactly):
// at most 9 bytes after it, less up to two trailing line-end bytes. The second line gives
// the password: a "pass=" line when the value, with its line end as it stands in the file,
// takes at most 19 bytes (a longer plain password is not taken at all); a sealed line when
// it unseals with the current user's key. Lines are read as text: CR LF counts as LF, and a
// line is read in pieces of at most 99 bytes (the rest of a longer first line is the second
// line), except that a sealed line is read whole. Any thread.
StoredCredentials LoadCredentials(const std::string& folder = ".");

// The reading rules of LoadCredentials applied to the file's bytes; `opened` is true.
StoredCredentials ParseCredentials(std::string_view fileBytes);

// Writes "pass.ini" in `folder` with `serial` and `password` (sealed for the current user),
// replacing the file atomically. Returns 0, or an errno value with the old file left
// untouched: EOVERFLOW when the serial line with its line end and a terminating zero would
// not fit 100 bytes, EINVAL when the serial holds a line-end or NUL byte, EACCES when the
// password cannot be sealed, or the error of the write. Any thread. With a `batch`, the file
// is committed in it (platform::SafeWriteFile).
int StoreCredentials(const std::string& serial, const std::string& password,
                     const std::string& folder = ".", platform::CommitBatch* batch = nullptr);

}  // namespace card
