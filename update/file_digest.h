#pragma once
// The MD5 digest (RFC 1321) of a file on the card, the one measure by which the update run
// decides whether a card file is current and records what it wrote.

#include <optional>
#include <string>
#include <string_view>

namespace update {

// Digests the regular file at `recordPath` (a record path: backslash- or slash-separated,
// UTF-8) beneath the card root `cardRootFd` (platform::OpenCardRoot). No symbolic link is
// followed on the way or at the end. The file is streamed in large blocks, so memory use does
// not grow with its size.
//
// On success writes the 16 raw digest bytes into `digest` and returns them as 32 lower-case
// hexadecimal digits, first byte first. Returns nothing, leaving `digest` untouched, when the
// file is missing, is not a regular file, lies behind a link, cannot be opened or a read
// fails. Nothing keeps other processes from writing the file while it is read: the digest
// is of whatever the reads returned. Any thread; no shared state.
std::optional<std::string> FileDigest(int cardRootFd, std::string_view recordPath,
                                      unsigned char digest[16]);

// The same for a file already open for reading (platform::OpenCardFile): digests what its
// reads give from the current offset to the end. False, leaving `digest` untouched, when a
// read fails. Any thread; no shared state.
bool DigestOpenFile(int fd, unsigned char digest[16]);

}  // namespace update
