#include "platform/seal.h"

#include <windows.h>
// windows.h first: dpapi.h and wincrypt.h need its types.
#include <dpapi.h>
#include <wincrypt.h>

#include <vector>

// On Windows a secret is sealed with the user's data protection (DPAPI, user scope, no extra
// entropy, never a prompt): Windows keeps the key with the user's account, so there is no key
// file. The sealed line is the standard Base64 text of the protected blob.

namespace platform {
namespace {

// Bytes that are wiped when they go out of scope.
struct Wiped {
    std::vector<unsigned char> bytes;
    ~Wiped() {
        if (!bytes.empty()) {
            ::SecureZeroMemory(bytes.data(), bytes.size());
        }
    }
};

// Memory that DPAPI allocated, wiped (when it held a secret) and freed.
struct LocalBlob {
    DATA_BLOB blob{};
    bool secret = false;
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            if (secret) {
                ::SecureZeroMemory(blob.pbData, blob.cbData);
            }
            ::LocalFree(blob.pbData);
        }
    }
};

std::optional<std::string> EncodeBase64(const unsigned char* bytes, DWORD size) {
    DWORD length = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!::CryptBinaryToStringA(bytes, size, flags, nullptr, &length) || length == 0) {
        return std::nullopt;
    }
    std::string text(length, '\0');
    if (!::CryptBinaryToStringA(bytes, size, flags, text.data(), &length)) {
        return std::nullopt;
    }
    text.resize(length);  // without the terminating zero
    return text;
}

// Strict standard Base64: only what EncodeBase64 gives back exactly.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024 * 1024) {
        return std::nullopt;
    }
    DWORD size = 0;
    const auto length = static_cast<DWORD>(text.size());
    if (!::CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                                nullptr)) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(size);
    if (!::CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, bytes.data(), &size,
                                nullptr, nullptr)) {
        return std::nullopt;
    }
    bytes.resize(size);
    const auto again = EncodeBase64(bytes.data(), size);
    if (!again || *again != text) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::string SealKeyFolder() {
    return {};
}

std::optional<std::string> SealSecret(std::string_view secret) {
    Wiped plain;
    plain.bytes.assign(secret.begin(), secret.end());
    // DPAPI wants a buffer even for an empty secret.
    unsigned char none = 0;
    DATA_BLOB in{static_cast<DWORD>(plain.bytes.size()),
                 plain.bytes.empty() ? &none : plain.bytes.data()};
    LocalBlob out;
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
        return std::nullopt;
    }
    return EncodeBase64(out.blob.pbData, out.blob.cbData);
}

std::optional<std::string> UnsealSecret(std::string_view sealed) {
    auto blob = DecodeBase64(sealed);
    if (!blob) {
        return std::nullopt;
    }
    DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
    LocalBlob out;
    out.secret = true;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out.blob)) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace platform
