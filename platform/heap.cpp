/*
 * Limits glibc's malloc to one arena, where M_ARENA_MAX is defined.
 */
#include "platform/heap.h"

#include <malloc.h>

namespace platform {

void UseOneHeap() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace platform
