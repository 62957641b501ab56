#include "platform/address_wait.h"

#include <windows.h>

namespace platform {

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t) &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "Windows waits on the atomic's own 32 bits");

void WaitWhileEqual(std::atomic<std::int32_t>& word, std::int32_t value) {
    // WaitOnAddress compares the word with `value` before it sleeps, so a store and wake that
    // come in between are never missed. (MinGW's libstdc++ 12 has no such wait of its own: its
    // std::atomic::wait can miss a notify and sleep for good.)
    (void)::WaitOnAddress(reinterpret_cast<volatile std::int32_t*>(&word), &value, sizeof value,
                          INFINITE);
}

void WakeAllWaiting(std::atomic<std::int32_t>& word) {
    ::WakeByAddressAll(reinterpret_cast<std::int32_t*>(&word));
}

}  // namespace platform
