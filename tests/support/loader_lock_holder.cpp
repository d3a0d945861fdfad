// A library whose constructor never returns: loading it holds the dynamic
// loader's lock until the process ends, as a thread that loads a library
// holds it when another thread faults. The constructor writes one byte to
// the descriptor named by GW_LOADER_LOCK_HELD_FD once it holds the lock.
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void HoldTheLoadersLock() {
  if (const char* fd = std::getenv("GW_LOADER_LOCK_HELD_FD")) {
    const char held = 1;
    if (::write(std::atoi(fd), &held, 1) != 1) std::_Exit(3);
  }
  for (;;) ::pause();
}

}  // namespace
