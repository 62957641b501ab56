#include "platform/md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace platform {
namespace {

// The MD5 method, fetched once for the process and never freed (a worker may still digest
// when the process ends). OpenSSL 3 looks the method up in its provider again on every
// EVP_DigestInit_ex(EVP_md5()), which costs more than digesting a small file.
const EVP_MD* Method() {
    static const EVP_MD* method = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return method;
}

}  // namespace

struct Md5::State {
    EVP_MD_CTX* context = nullptr;
    bool failed = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Md5::Md5() : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    if (m_state->context == nullptr || Method() == nullptr ||
        EVP_DigestInit_ex(m_state->context, Method(), nullptr) != 1) {
        m_state.reset();
    }
}

Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t size) {
    if (m_state && !m_state->failed && EVP_DigestUpdate(m_state->context, data, size) != 1) {
        m_state->failed = true;
    }
}

bool Md5::Final(unsigned char out[kMd5Size]) {
    if (!m_state || m_state->failed) {
        return false;
    }
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done =
        EVP_DigestFinal_ex(m_state->context, result, &length) == 1 && length == kMd5Size;
    m_state->failed = true;  // the computation is over either way
    if (done) {
        std::memcpy(out, result, kMd5Size);
    }
    return done;
}

}  // namespace platform
