#include "platform/os/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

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

size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
    }
  }
  return 0;
}

}  // namespace platform
