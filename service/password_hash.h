#pragma once
// Salted, slow password hashes for the units' passwords. The clear password is never stored:
// the database holds "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in hex).

#include <string>
#include <string_view>

namespace service {

// Iterations of PBKDF2-HMAC-SHA256 for new hashes.
inline constexpr int kPasswordHashIterations = 100000;

// A new hash of `password` with a fresh random salt, or "" when no random bytes could be had.
std::string HashPassword(std::string_view password, int iterations = kPasswordHashIterations);

// True when `password` matches `stored`. A malformed stored value never matches. Compares in
// constant time.
bool VerifyPassword(std::string_view password, std::string_view stored);

// Spends the time of one verification without matching anything, so that an unknown serial
// number answers as slowly as a wrong password.
void SpendVerificationTime();

// `n` random bytes as lower-case hex (2n characters), or "" when no random bytes could be had.
std::string RandomHex(std::size_t n);

}  // namespace service
