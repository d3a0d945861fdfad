// How the process gives memory back to the system. Servers hold request
// buffers of up to megabytes for a while and free them on other threads than
// the ones that made them; left to itself the allocator keeps such memory in
// the arenas of the threads that made it, so that the resident size only
// ever grows.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of this size and above are mapped for themselves and unmapped when
// freed.
inline constexpr size_t kOwnMappingBytes = size_t{128} << 10;

// From the first call on (once a process; later calls do nothing): blocks of
// kOwnMappingBytes and more go back to the system when freed, whatever sizes
// were freed before, rather than stay in a thread's arena.
void ReturnLargeBlocks();

// Gives the free pages of every arena back to the system.
void ReturnFreePages();

}  // namespace platform
