#pragma once
// MD5 digests (RFC 1321), as the update service lists them for the card's files: the
// system's own implementation (OpenSSL's libcrypto; BCrypt on Windows). MD5 serves here to
// tell changed files apart, not as a protection.

#include <cstddef>
#include <memory>

namespace platform {

inline constexpr std::size_t kMd5Size = 16;

// One digest computation. One thread at a time per object.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    // Whether the computation could be started; when not, Final fails.
    bool Usable() const { return static_cast<bool>(m_state); }

    // Feeds `size` bytes.
    void Update(const void* data, std::size_t size);

    // Writes the 16 digest bytes into `out` and ends the computation. False (with `out`
    // untouched) when it could not be started or failed on the way.
    bool Final(unsigned char out[kMd5Size]);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
