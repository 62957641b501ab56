#include "update/file_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/card.h"
#include "platform/unique_fd.h"

namespace update {
namespace {

// Large enough that a card's files are read in few system calls, small enough to stay on
// the ordinary heap.
constexpr std::size_t kBlockSize = std::size_t{128} * 1024;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestMethodDeleter {
    void operator()(EVP_MD* method) const { EVP_MD_free(method); }
};

// The MD5 method and a digest context per thread, made on first use. OpenSSL 3 looks the
// method up in its provider again on every EVP_DigestInit_ex(EVP_md5()), which costs more
// than digesting a small file; a fetched method and a reused context skip that.
EVP_MD_CTX* ThreadDigestContext() {
    thread_local std::unique_ptr<EVP_MD, DigestMethodDeleter> method(
        EVP_MD_fetch(nullptr, "MD5", nullptr));
    thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!method || !context || EVP_DigestInit_ex(context.get(), method.get(), nullptr) != 1) {
        return nullptr;
    }
    return context.get();
}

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
    EVP_MD_CTX* context = ThreadDigestContext();
    if (context == nullptr) {
        return false;
    }
    unsigned char* buffer = ThreadBuffer();
    for (;;) {
        const ssize_t got = ::read(fd, buffer, kBlockSize);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(got)) != 1) {
            return false;
        }
    }
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, result, &length) != 1 || length != 16) {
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
