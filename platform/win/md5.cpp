#include "platform/md5.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

namespace platform {
namespace {

// The MD5 provider, opened once for the process and never closed (a worker may still hash
// when the process ends).
BCRYPT_ALG_HANDLE Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        return BCRYPT_SUCCESS(
                   ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0))
                   ? handle
                   : nullptr;
    }();
    return provider;
}

}  // namespace

struct Md5::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;
    ~State() {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
    }
};

Md5::Md5() : m_state(std::make_unique<State>()) {
    // The hash object lives in memory that BCrypt allocates itself.
    if (Provider() == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(Provider(), &m_state->hash,
                                                                    nullptr, 0, nullptr, 0, 0))) {
        m_state.reset();
    }
}

Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (m_state && !m_state->failed && size > 0) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptHashData(m_state->hash, bytes, chunk, 0))) {
            m_state->failed = true;
        }
        bytes += chunk;
        size -= chunk;
    }
}

bool Md5::Final(unsigned char out[kMd5Size]) {
    if (!m_state || m_state->failed) {
        return false;
    }
    unsigned char result[kMd5Size];
    const bool done = BCRYPT_SUCCESS(::BCryptFinishHash(m_state->hash, result, sizeof result, 0));
    m_state->failed = true;  // the computation is over either way
    if (done) {
        std::copy(std::begin(result), std::end(result), out);
    }
    return done;
}

}  // namespace platform
