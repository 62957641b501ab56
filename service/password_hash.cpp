/*
 * Turns a password into one line of text and checks a password against such a line. The text names
 * its scheme, iteration count and salt next to the hash, so VerifyPassword repeats the derivation
 * with the stored values and a change of the default count leaves older texts usable. Hashing,
 * verifying and SpendVerificationTime share Derive, which keeps their cost and result comparable.
 * Failures come back as an empty string or false.
 */
#include "service/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace service {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Applies to new and stored hashes alike: HashPassword makes no text that VerifyPassword would
// refuse, and a stored count cannot keep one verification running without bound.
constexpr int kMaxIterations = 10'000'000;

std::string ToHex(const unsigned char* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

bool FromHex(std::string_view hex, std::vector<unsigned char>* out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        // Parsing "4g" stops after the 4 without an error, so the end position must be checked as
        // well as the error code.
        const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) {
            return false;
        }
        out->push_back(static_cast<unsigned char>(value));
    }
    return true;
}

bool Derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out, std::size_t outLength) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(outLength), out) == 1;
}

}  // namespace

std::string RandomHex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        return {};
    }
    return ToHex(bytes.data(), n);
}

// An iteration count outside 1 to kMaxIterations also gives "", so callers must test for an empty
// result before storing it.
std::string HashPassword(std::string_view password, int iterations) {
    std::vector<unsigned char> salt(kSaltBytes);
    if (iterations < 1 || iterations > kMaxIterations ||
        RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return {};
    }
    unsigned char hash[kHashBytes];
    if (!Derive(password, salt, iterations, hash, sizeof hash)) {
        return {};
    }
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + ToHex(salt.data(), salt.size()) +
           "$" + ToHex(hash, sizeof hash);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
    constexpr std::string_view kScheme = "pbkdf2-sha256$";
    if (stored.substr(0, kScheme.size()) != kScheme) {
        return false;
    }
    stored.remove_prefix(kScheme.size());
    const auto d1 = stored.find('$');
    // A missing first separator carries npos into d2, so the one test below covers both.
    const auto d2 = d1 == std::string_view::npos ? d1 : stored.find('$', d1 + 1);
    if (d2 == std::string_view::npos) {
        return false;
    }
    int iterations = 0;
    const std::string_view count = stored.substr(0, d1);
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    // An empty hash must be refused, since comparing zero bytes would report a match for every
    // password.
    if (ec != std::errc() || end != count.data() + count.size() || iterations < 1 ||
        iterations > kMaxIterations || !FromHex(stored.substr(d1 + 1, d2 - d1 - 1), &salt) ||
        !FromHex(stored.substr(d2 + 1), &expected) || expected.empty() || expected.size() > 64) {
        return false;
    }
    // The stored hash sets the length to derive, from 1 to 64 bytes, not kHashBytes.
    std::vector<unsigned char> actual(expected.size());
    if (!Derive(password, salt, iterations, actual.data(), actual.size())) {
        return false;
    }
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

void SpendVerificationTime() {
    // Salt size, hash size and iteration count equal the defaults of HashPassword, so the work
    // matches that for a hash made with them.
    static const std::vector<unsigned char> salt(kSaltBytes, 0);
    unsigned char ignored[kHashBytes];
    Derive("", salt, kPasswordHashIterations, ignored, sizeof ignored);
}

}  // namespace service
