// The gateway's heap wrappers, for code that works with raw blocks. Our own
// code prefers standard containers.
//
// Every block is zero-filled and carries 64 spare bytes behind the length asked
// for; growing a block zero-fills the added part. One lock serialises the
// calls, and a count of live blocks is kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw {

inline constexpr size_t kHeapSpareBytes = 64;

// A zero-filled block of length + 64 bytes, or nullptr.
void* GatewayAlloc(size_t length);
// The block resized to new_length + 64 bytes, bytes beyond the old size
// zero-filled; nullptr on failure, and then the old block stays valid. A null
// block is not a block of these wrappers and gives nullptr.
void* GatewayRealloc(void* block, size_t new_length);
// Frees a block of GatewayAlloc or GatewayRealloc; non-zero on success, 0 for
// a null block.
int GatewayFree(void* block);
// Number of blocks allocated and not yet freed.
int64_t GatewayLiveBlockCount();

}  // namespace gw
