#pragma once
// Waiting for another thread to change a 32-bit word, and waking those who wait for it: the
// kernel's wait-on-address (a futex on Linux, WaitOnAddress on Windows). Unlike
// std::atomic::wait, a waiter never spins or yields first: on a busy machine libstdc++'s
// sched_yield handed the processor to other programs for a whole time slice, and a wait with
// a lock around it (a condition variable) makes the two threads meet on that lock as well.

#include <atomic>
#include <cstdint>

namespace platform {

// Blocks while `word` holds `value`. May return early without a change (a signal, a wake for
// another value): callers test the word again. Any thread.
void WaitWhileEqual(std::atomic<std::int32_t>& word, std::int32_t value);

// Wakes every thread blocked in WaitWhileEqual on `word`. Call after storing the new value.
void WakeAllWaiting(std::atomic<std::int32_t>& word);

}  // namespace platform
