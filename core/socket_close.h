// Closing a connection so that the peer sees every byte we sent: shut down the
// sending side, read and discard what the peer still sends until it closes,
// then close.
#pragma once

#include <atomic>
#include <cstddef>

namespace gw {

inline constexpr int kGracefulCloseSeconds = 60;
// A drain reads and drops at most this much of what the peer sends after its
// answer: a peer that streams on is then held back by its own flow control
// until the drain ends, rather than read for the whole drain.
inline constexpr size_t kMaxDrainBytes = size_t{1} << 20;

// When the socket still has a peer: shuts down sending and drains input for up
// to drain_seconds (DrainSocketInput). Then closes it, once what has arrived
// is read (CloseReadingPending); returns the result of the close. stop, when
// given, is the program's stop flag. On a thread that has a CloseTaker the
// draining and the close are handed to it once sending is shut down (the
// result is then 0).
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
// failed or empty receive. What arrives is discarded, at most 500 bytes a
// read and kMaxDrainBytes in all; past them it only waits for the peer's
// end.
void DrainSocketInput(int fd, int seconds, const std::atomic<bool>* stop = nullptr);

// What DrainPending found on a socket.
struct DrainedInput {
  size_t bytes = 0;    // read and dropped
  bool ended = false;  // the peer closed, or the socket failed
};
// Reads and drops what has arrived on fd, without a wait, at most max bytes.
DrainedInput DrainPending(int fd, size_t max);

// Closes fd, whose sending side is shut down, once what has arrived (at most
// max bytes) is read and dropped: a close over unread bytes resets the
// connection, which throws away what is still unsent and may make the peer
// drop what it has not read yet. With nothing unread the system delivers
// what is still unsent, and the end, after the close without any thread.
// Returns the result of the close.
int CloseReadingPending(int fd, size_t max = kMaxDrainBytes);

}  // namespace gw
