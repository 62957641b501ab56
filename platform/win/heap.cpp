#include "platform/heap.h"

namespace platform {

// Every thread already allocates from the process heap.
void UseOneHeap() {}

}  // namespace platform
