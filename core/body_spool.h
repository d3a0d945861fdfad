// Request bodies as they arrive: a small part in memory, the rest in a file
// of its own on disk, so that what a peer sends costs the process a few
// pages however long it takes, and disk only for what was really sent.
//
// Each request (an HTTP request of a web port, a mail's DATA) keeps its
// first kBodyMemoryBytes in memory (BodySpool); what it brings beyond goes,
// as it arrives, to a file of its own in the program directory's TEMP/,
// readable and writable by the owner only. The file has no name from the
// start where the file system allows it (O_TMPFILE); else it is created
// under a name of the program's own prefix and unlinked at once. Its data is
// never synced: it is not accepted yet. So no end of a request (served,
// refused, its client gone, the program stopped or killed) leaves a file
// behind: the system frees an unnamed file with its last descriptor. Crash
// rule: the only file a crash can leave is one created under a name and not
// yet unlinked (a file system without unnamed files); each program removes
// those of its own prefix at start (RemoveBodySpoolLeftovers), never those
// of the other program that shares the directory.
//
// What the files of bodies in flight hold together is bounded per process
// (BodyDisk): the lesser of kBodyDiskMaxBytes and a share
// (1/kBodyDiskFreeShare) of the free space the directory's file system has
// for them, looked at no more than once a second. A body that would pass
// it, or whose bytes cannot be written (a full disk), keeps nothing more:
// its reader answers as its protocol answers a full disk.
//
// A finished body is read back whole for its handler; the bytes handlers
// hold so at once are bounded too (BodyGate): a finished body waits its turn
// for them, first come first (one larger than the bound goes alone), and
// never waits on a peer. A handler that goes on to wait on another server
// (a URL its request names) steps its body aside meanwhile: its bytes no
// longer count at the gate, so the bodies behind it are let through, but in
// a bound of their own for handlers that wait (kWaitingBodyBytes); one that
// finds no room there does not wait, and its request is told to come back
// later. So the bodies that handlers hold in memory, working or waiting,
// come to kFinishedBodyBytes + kWaitingBodyBytes at most (or one body larger
// than the gate's bound, alone).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// What a request keeps in memory before its bytes go to disk.
inline constexpr size_t kBodyMemoryBytes = size_t{64} << 10;
// What the files of bodies in flight hold together at most, and the share of
// the free space they may take (1/n).
inline constexpr uint64_t kBodyDiskMaxBytes = uint64_t{4} << 30;
inline constexpr uint64_t kBodyDiskFreeShare = 4;
// Bytes of finished bodies that handlers hold at once (ProcessBodyGate),
// and of those stepped aside while their handlers wait on another server.
inline constexpr size_t kFinishedBodyBytes = size_t{256} << 20;
inline constexpr size_t kWaitingBodyBytes = size_t{128} << 20;
// The directory of body files within the program directory.
inline constexpr const char* kBodySpoolDirectory = "TEMP";

// Where this program's body files go (with a final '/') and the prefix of
// their names when they must be named for a moment: set once at start,
// before any listener serves. Until then the program directory's TEMP/ and
// the prefix "body".
void SetBodySpoolPlace(std::string directory, std::string prefix);
std::string BodySpoolDirectory();
// Removes the files this program left in its body directory (named with its
// prefix), none of another program's.
void RemoveBodySpoolLeftovers();
// Where the lines about body files go: the program's debug log
// (WriteDebugLog) unless a program with a log of its own names it. A body
// directory that cannot be written is told once (per outage) in the event
// log and on the error stream as well, with its path and the system's error.
using BodySpoolLog = int (*)(std::string_view routine, std::string_view text);
void SetBodySpoolLog(BodySpoolLog log);

// The bound on what body files hold together in a process. Thread-safe.
class BodyDisk {
 public:
  // A bound of fixed bytes (tests); 0: the process's rule (the lesser of
  // kBodyDiskMaxBytes and a share of the free space).
  explicit BodyDisk(uint64_t fixed_bound = 0) : fixed_bound_(fixed_bound) {}
  BodyDisk(const BodyDisk&) = delete;
  BodyDisk& operator=(const BodyDisk&) = delete;

  // Takes bytes for a file when they fit; false when they would pass the
  // bound.
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes);
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // The bound as it stands now.
  uint64_t Bound();

 private:
  const uint64_t fixed_bound_;
  std::atomic<uint64_t> held_{0};
  std::mutex mu_;  // the look at the free space
  int64_t looked_ms_ = -1;
  uint64_t bound_ = 0;
};

// The process's bound on body files.
BodyDisk& ProcessBodyDisk();

// One request's bytes: the first kBodyMemoryBytes (or memory_bytes) in
// memory, the rest in a file of its own (see the top of this file). Not
// thread-safe; moves with its request.
class BodySpool {
 public:
  explicit BodySpool(BodyDisk& disk = ProcessBodyDisk(), size_t memory_bytes = kBodyMemoryBytes);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Appends the bytes; false once they could not be kept (the disk bound,
  // a write that failed): nothing more is kept then (no_room()).
  bool Append(std::string_view bytes);
  size_t size() const { return size_; }
  // The bytes kept in memory: all of them while nothing went to disk.
  const std::string& head() const { return head_; }
  bool on_disk() const { return fd_ >= 0; }
  bool no_room() const { return no_room_; }
  // The whole text, read back from memory and disk; false after a read that
  // failed (logged).
  bool ReadAll(std::string& out) const;
  // Drops what it holds (its file goes); it may be filled anew.
  void Clear();

 private:
  bool ToDisk(std::string_view bytes);
  void Close();

  BodyDisk& disk_;
  const size_t memory_bytes_;
  std::string head_;
  int fd_ = -1;
  uint64_t on_disk_ = 0;  // bytes in the file, counted in disk_
  size_t size_ = 0;
  bool no_room_ = false;
};

// The bound on bytes of finished bodies held by handlers at once: bodies
// are let through in the order they came to it, each once it fits (one
// larger than the bound goes alone). A caller waits on a thread (Enter), or
// keeps a place in line and is told when its turn has come (TryEnter), so
// that a body waiting for its turn holds no thread. Thread-safe.
class BodyGate {
 public:
  explicit BodyGate(size_t bound, size_t aside_bound = 0)
      : bound_(bound), aside_bound_(aside_bound) {}
  BodyGate(const BodyGate&) = delete;
  BodyGate& operator=(const BodyGate&) = delete;

  // Bytes let through; they count until the ticket ends.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Release(); }
    void Release();
    size_t bytes() const { return bytes_; }
    // While its handler waits on another server: its bytes count in the
    // gate's bound for waiting handlers instead, and the gate lets others
    // through in their place; false (nothing changed) when they do not fit
    // there. A ticket of no bytes always steps aside.
    bool StepAside();
    // Its bytes count at the gate again, at once (its body is in memory
    // already: it does not wait its turn anew).
    void StepBack();
    bool aside() const { return aside_; }

   private:
    friend class BodyGate;
    BodyGate* gate_ = nullptr;
    size_t bytes_ = 0;
    bool aside_ = false;
  };

  // While alive, ticket is the one of the request the calling thread
  // serves: a wait on another server on this thread steps it aside
  // (StepAsideWhileWaiting). Nests; ticket must outlive it.
  class Serving {
   public:
    explicit Serving(Ticket& ticket);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    Ticket* before_;
  };
  // The ticket of the request the calling thread serves (Serving), stepped
  // aside; false when it finds no room to wait. It steps back when the
  // returned holder ends.
  class Aside {
   public:
    Aside();
    ~Aside();
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;
    bool fits() const { return fits_; }

   private:
    Ticket* ticket_ = nullptr;
    bool fits_ = true;
  };

  struct Waiter;
  // A place in line of a caller that waits for its turn without a thread
  // (TryEnter). It is given up when it ends before its turn was taken (the
  // bytes let through for it then count no more).
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept { *this = std::move(other); }
    Place& operator=(Place&& other) noexcept;
    ~Place() { Leave(); }
    // Whether it holds a place in line (or a turn not taken yet).
    bool queued() const { return waiter_ != nullptr; }
    void Leave();

   private:
    friend class BodyGate;
    BodyGate* gate_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
  };

  // Waits until the bytes fit (or nothing else is let through), behind
  // those that came before: first come first.
  Ticket Enter(size_t bytes);
  // Without a wait: true with the bytes let through in ticket once place's
  // turn has come (at once when no one waits before it and they fit); else
  // place takes its place in line (or keeps it), and wake is called once, on
  // any thread, when its turn has come: the caller tries again then, and
  // finds the bytes let through for it.
  bool TryEnter(size_t bytes, Place& place, std::function<void()> wake, Ticket& ticket);
  size_t held() const;
  // Bytes of bodies stepped aside (Ticket::StepAside).
  size_t aside() const;
  // Bodies waiting for their turn.
  size_t waiting() const;

 private:
  using Wakes = std::vector<std::function<void()>>;
  // Lets through those first in line that fit; the wakes to call once the
  // lock is given back.
  void AdmitLocked(Wakes& wakes);
  void Admitted(Wakes& wakes);
  void Leave(size_t bytes, bool aside);
  void GiveUp(const std::shared_ptr<Waiter>& waiter);
  const size_t bound_;
  const size_t aside_bound_;
  mutable std::mutex mu_;
  std::condition_variable turn_;
  size_t held_ = 0;
  size_t aside_held_ = 0;
  std::deque<std::shared_ptr<Waiter>> line_;
};

// The process's gate for finished bodies (kFinishedBodyBytes).
BodyGate& ProcessBodyGate();

// A finished request kept while its connection waits without a worker (its
// log-in's turn, a check that waits): held as while it arrived, its first
// bytes in memory and the rest on disk, so that waiting requests hold no
// more memory than arriving ones; read back at the gate for finished bodies
// when it is served again. Not thread-safe; moves with its connection.
class WaitingRequest {
 public:
  // Keeps a copy of the request (the caller frees its own); false (nothing
  // kept) when it finds no room on disk.
  bool Keep(std::string_view request);
  // Whether a request is kept.
  bool kept() const { return spool_.has_value(); }
  size_t size() const { return spool_ ? spool_->size() : 0; }
  // The request read back (kept no more), counted at the process's gate
  // while ticket lives; false when it could not be read (logged).
  bool Take(std::string& request, BodyGate::Ticket& ticket);
  // As Take, without a wait for its turn at the gate: until that has come,
  // false with *waits set, the request kept and its place in line too; wake
  // is called, on any thread, once the turn has come.
  bool Take(std::string& request, BodyGate::Ticket& ticket, const std::function<void()>& wake,
            bool* waits);
  void Drop() {
    spool_.reset();
    place_.Leave();
  }

 private:
  std::optional<BodySpool> spool_;
  BodyGate::Place place_;
};

}  // namespace gw
