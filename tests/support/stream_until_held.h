// A client that streams at a reader that reads a bounded amount: how much it
// sends before the reader's flow control holds it back.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

namespace testing_support {

// Sends from fd without blocking until its peer holds it back, at most
// `most` bytes; between() runs after each send and each refused one (a
// reader on the same thread reads then). A refused send is waited on for
// the socket to take more; the client counts as held back only once it has
// sent at_least bytes and the socket has taken nothing through about a
// second of waits: before that a busy machine only delays the reader. Ends
// on a send error too (or after a minute of refusals, held short of
// at_least). Returns the bytes sent.
inline size_t StreamUntilHeld(int fd, size_t at_least, size_t most,
                              const std::function<void()>& between = {}) {
  constexpr int kSliceMs = 10;
  constexpr int kHeldMs = 1000;
  constexpr int kGiveUpMs = 60000;
  const std::string chunk(size_t{64} << 10, 's');
  size_t streamed = 0;
  int refused_ms = 0;
  while (streamed < most) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), most - streamed),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (between) between();
    if (n > 0) {
      streamed += static_cast<size_t>(n);
      refused_ms = 0;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kSliceMs) > 0) continue;
    refused_ms += kSliceMs;
    if ((streamed >= at_least && refused_ms >= kHeldMs) || refused_ms >= kGiveUpMs) break;
  }
  return streamed;
}

}  // namespace testing_support
