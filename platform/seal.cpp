/*
 * Turns a secret into one line of Base64 text and back, using AES-256-GCM under a per-user key
 * kept in a file. Both directions load the key from disk on each call, through a folder descriptor
 * whose owner and mode are checked first; only sealing may create the folder and the key. The
 * sealed bytes are laid out as nonce, ciphertext, tag, and unsealing slices them by the same
 * constants, so a change to the sizes or the context string makes existing sealed texts
 * unreadable. Failures come back as an empty result without a reason, and key and plaintext
 * buffers held here are wiped on scope exit.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr char kKeyFileName[] = "seal.key";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Bound into every tag, so that a sealed secret cannot pass for another use of the same key.
constexpr std::string_view kContext = "velqa sealed secret 1";

// Key bytes that are wiped when they go out of scope.
struct Key {
    // Uninitialised until RAND_bytes or ReadAll fills it, so use it only after that call has
    // succeeded.
    unsigned char bytes[kKeySize];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Plain bytes that are wiped when they go out of scope.
struct Wiped {
    // Size this once, before plaintext goes in: a later growth would reallocate and free the old
    // block without wiping it.
    std::vector<unsigned char> bytes;
    ~Wiped() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    // sysconf may return -1 when there is no fixed limit, hence the fallback size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only a null `found` tells that
    // case apart.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

// Creates `path` and any missing parent with owner-only permissions.
bool MakeFolders(const std::string& path) {
    // For "/a/b" the search from index 2 finds the slash there and makes "/a"; the next search
    // finds none, so substr takes the whole path, makes "/a/b" and the loop ends. EEXIST also
    // covers a non-folder of that name, which the O_DIRECTORY open in OpenKeyFolder then refuses.
    for (std::size_t slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Opens the key folder; refuses one that is not the user's or that others may write.
UniqueFd OpenKeyFolder(bool create) {
    const std::string path = SealKeyFolder();
    if (path.empty() || (create && !MakeFolders(path))) {
        return {};
    }
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The checks run on the open descriptor, and the key is later opened relative to it, so the
    // folder checked is the folder used even if the path is renamed meanwhile. Mode 0755 passes
    // the 022 mask, 0775 does not.
    if (!folder || ::fstat(folder.Get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        return {};
    }
    return folder;
}

bool ReadAll(int fd, unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file before `size` bytes counts as failure, so a short key is never accepted.
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a new random key under a temporary name and links it in; when another process
// linked its key first, that one stays. Either way a whole key file exists afterwards.
void CreateKey(int folder) {
    Key key;
    if (RAND_bytes(key.bytes, sizeof key.bytes) != 1) {
        return;
    }
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return;
    }
    std::string temp = ".seal.key-";
    for (const unsigned char b : raw) {
        // Each random byte gives one hex digit from its low four bits: 0x3f gives "f". The name
        // thus ends in eight digits.
        temp += "0123456789abcdef"[b & 15];
    }
    UniqueFd fd(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return;
    }
    // The umask can strip bits from the mode given to openat, so fchmod sets 0600 exactly. The
    // fsync comes before the link so that the final name does not appear ahead of the key's
    // content.
    const bool written = ::fchmod(fd.Get(), 0600) == 0 &&
                         WriteAll(fd.Get(), key.bytes, sizeof key.bytes) && ::fsync(fd.Get()) == 0;
    fd.Reset();
    // linkat fails when the name exists, whereas a rename would replace a key that may already
    // have sealed secrets.
    if (written) {
        (void)::linkat(folder, temp.c_str(), folder, kKeyFileName, 0);  // EEXIST: keep theirs
    }
    ::unlinkat(folder, temp.c_str(), 0);
    (void)::fsync(folder);
}

bool LoadKey(bool create, Key* key) {
    const UniqueFd folder = OpenKeyFolder(create);
    if (!folder) {
        return false;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has the key's name; the S_ISREG check then
    // refuses it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::openat(folder.Get(), kKeyFileName, flags));
    // Only a missing file leads to creation; a key refused for another reason is not replaced. The
    // second open reads whichever key got the name, which may be another process's and not the one
    // just generated.
    if (!fd && errno == ENOENT && create) {
        CreateKey(folder.Get());
        fd.Reset(::openat(folder.Get(), kKeyFileName, flags));
    }
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeySize)) {
        return false;
    }
    return ReadAll(fd.Get(), key->bytes, sizeof key->bytes);
}

std::string EncodeBase64(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 33 input bytes need 44
    // characters plus 1, and the resize drops the last.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Strict standard Base64: whole groups of four, the alphabet only, "=" only as the final
// padding, and the canonical encoding of what it decodes to.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    // EVP_DecodeBlock itself tolerates surrounding whitespace, so the alphabet is checked first.
    // This also refuses "=" anywhere before the padding.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!IsBase64Char(text[i])) {
            return std::nullopt;
        }
    }
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" yields 3 bytes, of which 2 are
    // cut to leave "A".
    out.resize(out.size() - padding);
    // "QR==" also decodes to "A" because its spare low bits are ignored, but it re-encodes as
    // "QQ==" and is refused.
    if (EncodeBase64(out) != text) {
        return std::nullopt;
    }
    return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string SealKeyFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::string(data) + "/velqa";
    }
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share/velqa";
}

std::optional<std::string> SealSecret(std::string_view secret) {
    // OpenSSL takes lengths as int; the margin also covers the 28 bytes of nonce and tag added
    // before encoding.
    if (secret.size() > INT_MAX - 64) {
        return std::nullopt;
    }
    Key key;
    if (!LoadKey(true, &key)) {
        return std::nullopt;
    }
    // A 5-byte secret gives 33 bytes: nonce at 0, ciphertext at 12, tag at 17.
    std::vector<unsigned char> out(kNonceSize + secret.size() + kTagSize);
    unsigned char* nonce = out.data();
    unsigned char* cipher = out.data() + kNonceSize;
    unsigned char* tag = cipher + secret.size();
    // GCM must not see the same nonce twice under one key, so each call draws a new one; sealing
    // the same secret again therefore gives different text.
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        return std::nullopt;
    }
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    // The order matters: cipher, nonce length, then key and nonce. The update with a null output
    // feeds kContext as authenticated data and must precede the secret; the tag can be read only
    // after the final call.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(kContext.data()),
                          static_cast<int>(kContext.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &n,
                          reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size())) != 1 ||
        static_cast<std::size_t>(n) != secret.size() ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
        return std::nullopt;
    }
    return EncodeBase64(out);
}

std::optional<std::string> UnsealSecret(std::string_view sealed) {
    const auto blob = DecodeBase64(sealed);
    // Without this minimum of 28 bytes the subtraction for `size` below would wrap around.
    if (!blob || blob->size() < kNonceSize + kTagSize) {
        return std::nullopt;
    }
    Key key;
    // No key is created here, since a new one could not open text sealed earlier.
    if (!LoadKey(false, &key)) {
        return std::nullopt;
    }
    const std::size_t size = blob->size() - kNonceSize - kTagSize;
    const unsigned char* nonce = blob->data();
    const unsigned char* cipher = nonce + kNonceSize;
    unsigned char tag[kTagSize];
    std::copy(cipher + size, cipher + size + kTagSize, tag);

    Wiped plain;
    // The spare block keeps the buffer non-empty for a zero-length secret; a null output pointer
    // would make OpenSSL treat the input as authenticated data.
    plain.bytes.resize(size + 16);
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    int last = 0;
    // Mirrors the calls in SealSecret, with the tag set before the final call that checks it.
    // Decrypted bytes are already in `plain` before that check, so they must not be used unless
    // the whole chain succeeds.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(kContext.data()),
                          static_cast<int>(kContext.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n, cipher, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + n, &last) != 1) {
        return std::nullopt;
    }
    // The returned string is an ordinary copy that Wiped does not cover; clearing it is up to the
    // caller.
    return std::string(reinterpret_cast<const char*>(plain.bytes.data()),
                       static_cast<std::size_t>(n + last));
}

}  // namespace platform
