/*
 * Passes the arena cap and the release request straight to glibc's malloc.
 */
#include "core/heap.h"

#include <malloc.h>

namespace zl {

void limitHeapArenas(int most) {
    ::mallopt(M_ARENA_MAX, most);
}

void releaseFreeHeap() {
    ::malloc_trim(0);
}

}  // namespace zl
