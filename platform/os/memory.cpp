#include "platform/os/memory.h"

#include <malloc.h>

#include <mutex>

namespace platform {

void ReturnLargeBlocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A fixed threshold: the allocator would otherwise raise it to the size
    // of each large block freed, and keep blocks up to that size in its
    // arenas from then on.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kOwnMappingBytes));
  });
}

void ReturnFreePages() {
  malloc_trim(0);
}

}  // namespace platform
