// Closing a connection so that the peer sees every byte we sent: shut down the
// sending side, read and discard what the peer still sends until it closes,
// then close.
#pragma once

#include <atomic>

namespace gw {

inline constexpr int kGracefulCloseSeconds = 60;

// When the socket still has a peer: shuts down sending and drains input for up
// to drain_seconds (DrainSocketInput). Then closes it; returns the result of
// the close. stop, when given, is the program's stop flag. On a thread that
// has a CloseTaker the draining and the close are handed to it once sending
// is shut down (the result is then 0).
int CloseSocketGracefully(int fd, const std::atomic<bool>* stop = nullptr,
                          int drain_seconds = kGracefulCloseSeconds);

// Finishes graceful closes for other threads: drains the socket, whose
// sending side is already shut down, until the peer closes or the seconds
// given pass, and closes it. A connection server's workers hand theirs to the
// server, so that a peer that never closes holds no worker.
class CloseTaker {
 public:
  // fd is about to be closed gracefully: its peer sees the end next.
  virtual void WillClose(int /*fd*/) {}
  // True when the taker owns fd now; false leaves it with the caller.
  virtual bool TakeClose(int fd, int drain_seconds) = 0;

 protected:
  ~CloseTaker() = default;
};

// Sets the calling thread's taker (nullptr: none); returns the one before.
CloseTaker* SetThreadCloseTaker(CloseTaker* taker);

// Until *stop is set or the seconds have passed: waits up to 5 seconds for
// input (after a quiet wait it sleeps 100 ms and waits again); stops on a wait
// error, on a failing or zero pending-byte count (the peer closed), or on a
// failed or empty receive. What arrives is discarded, at most 500 bytes a read.
void DrainSocketInput(int fd, int seconds, const std::atomic<bool>* stop = nullptr);

}  // namespace gw
