#include "core/heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace gw {
namespace {

// Each block starts with a header that remembers its usable size, so that a
// resize knows how much it adds.
struct alignas(std::max_align_t) BlockHeader {
  size_t usable;
};

std::mutex g_heap_lock;
int64_t g_live_blocks = 0;

BlockHeader* HeaderOf(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}

bool TotalSize(size_t length, size_t* usable, size_t* total) {
  if (length > SIZE_MAX - kHeapSpareBytes - sizeof(BlockHeader)) return false;
  *usable = length + kHeapSpareBytes;
  *total = *usable + sizeof(BlockHeader);
  return true;
}

}  // namespace

void* GatewayAlloc(size_t length) {
  size_t usable, total;
  if (!TotalSize(length, &usable, &total)) return nullptr;
  std::lock_guard<std::mutex> lock(g_heap_lock);
  auto* header = static_cast<BlockHeader*>(std::calloc(1, total));
  if (!header) return nullptr;
  header->usable = usable;
  ++g_live_blocks;
  return header + 1;
}

void* GatewayRealloc(void* block, size_t new_length) {
  if (!block) return nullptr;
  size_t usable, total;
  if (!TotalSize(new_length, &usable, &total)) return nullptr;
  std::lock_guard<std::mutex> lock(g_heap_lock);
  BlockHeader* old_header = HeaderOf(block);
  size_t old_usable = old_header->usable;
  auto* header = static_cast<BlockHeader*>(std::realloc(old_header, total));
  if (!header) return nullptr;
  header->usable = usable;
  auto* data = reinterpret_cast<unsigned char*>(header + 1);
  if (usable > old_usable) std::memset(data + old_usable, 0, usable - old_usable);
  return data;
}

int GatewayFree(void* block) {
  if (!block) return 0;
  std::lock_guard<std::mutex> lock(g_heap_lock);
  std::free(HeaderOf(block));
  --g_live_blocks;
  return 1;
}

int64_t GatewayLiveBlockCount() {
  std::lock_guard<std::mutex> lock(g_heap_lock);
  return g_live_blocks;
}

}  // namespace gw
