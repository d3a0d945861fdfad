// Waking the link threads when the outbound queue gets work.
//
// A writer of a queue file in this process calls NotifyQueueWork once the
// file is published; a link thread that has finished a pass waits in
// QueueWake::Wait, which returns as soon as such a notice came, a file or a
// sub-directory appeared in the queue directory (inotify, so that files of
// other programs are seen too), the caller's own descriptor became readable
// (a link's socket), or the time ran out.
//
// Notices are counted: a thread reads QueueWorkGeneration before its pass
// and hands that number to Wait, so a notice that came during the pass ends
// the wait at once and no notice is missed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace gw {

// Counts a notice of new work and wakes the threads waiting for one.
void NotifyQueueWork();
// The number of notices so far.
uint64_t QueueWorkGeneration();

class QueueWake {
 public:
  enum class Woke {
    kWork,     // a notice or a new entry in a watched directory
    kReady,    // the caller's descriptor is readable
    kTimeout,  // nothing within the time
  };

  QueueWake();
  ~QueueWake();
  QueueWake(const QueueWake&) = delete;
  QueueWake& operator=(const QueueWake&) = delete;

  // Watches a directory for new entries (once per path while it exists; a
  // directory removed and made again is watched anew by the next call); the
  // queue directory and each of its first-level sub-directories.
  void Watch(const std::string& directory);

  // Waits until a notice beyond seen, an entry in a watched directory,
  // extra_fd readable (-1: none) or timeout_ms. A notice already counted
  // beyond seen returns at once.
  Woke Wait(uint64_t seen, int extra_fd, int timeout_ms);

 private:
  friend void NotifyQueueWork();
  void Ring();
  bool DrainWatch();

  int event_fd_ = -1;
  int watch_fd_ = -1;
  std::atomic<bool> armed_{false};
  // The path of each watch, and the watch of each path.
  std::map<int, std::string> path_of_;
  std::map<std::string, int> watch_of_;
};

}  // namespace gw
