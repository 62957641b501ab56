#include "platform/address_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform {
namespace {

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t) &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own 32 bits");

long Futex(std::atomic<std::int32_t>& word, int operation, std::int32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), operation, value, nullptr,
                     nullptr, 0);
}

}  // namespace

void WaitWhileEqual(std::atomic<std::int32_t>& word, std::int32_t value) {
    // The kernel compares the word with `value` under its own lock before it sleeps, so a
    // store and wake that come in between are never missed.
    if (word.load() == value) {
        (void)Futex(word, FUTEX_WAIT_PRIVATE, value);
    }
}

void WakeAllWaiting(std::atomic<std::int32_t>& word) {
    (void)Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

}  // namespace platform
