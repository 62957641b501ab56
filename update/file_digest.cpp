#include "update/file_digest.h"

#include <cstring>
#include <memory>

#include "platform/card.h"
#include "platform/files.h"
#include "platform/md5.h"
#include "platform/unique_fd.h"

namespace update {
namespace {

// Large enough that a card's files are read in few system calls, small enough to stay on
// the ordinary heap.
constexpr std::size_t kBlockSize = std::size_t{128} * 1024;

// One read buffer per thread, made on first use: the update run digests thousands of small
// files, and a fresh large buffer for each would cost more than the reads.
unsigned char* ThreadBuffer() {
    thread_local std::unique_ptr<unsigned char[]> buffer;
    if (!buffer) {
        buffer.reset(new unsigned char[kBlockSize]);
    }
    return buffer.get();
}

}  // namespace

bool DigestOpenFile(int fd, unsigned char digest[16]) {
    platform::Md5 md5;
    if (!md5.Usable()) {
        return false;
    }
    unsigned char* buffer = ThreadBuffer();
    for (;;) {
        const long long got = platform::ReadSome(fd, buffer, kBlockSize);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            return false;
        }
        md5.Update(buffer, static_cast<std::size_t>(got));
    }
    unsigned char result[platform::kMd5Size];
    if (!md5.Final(result)) {
        return false;
    }
    std::memcpy(digest, result, 16);
    return true;
}

std::optional<std::string> FileDigest(int cardRootFd, std::string_view recordPath,
                                      unsigned char digest[16]) {
    platform::UniqueFd file;
    unsigned char result[16];
    if (platform::OpenCardFile(cardRootFd, recordPath, &file) != 0 ||
        !DigestOpenFile(file.Get(), result)) {
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        text[2 * i] = kHex[result[i] >> 4];
        text[2 * i + 1] = kHex[result[i] & 0x0f];
    }
    std::memcpy(digest, result, 16);
    return text;
}

}  // namespace update
