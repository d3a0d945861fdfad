#include "core/body_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/alerts.h"
#include "core/debug_log.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/write_outages.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

constexpr const char* kLog = "BodySpool";
// The free space is looked at again after this long.
constexpr int64_t kFreeSpaceLookMs = 1000;
// A body this small grows its memory as it comes; a larger one takes room
// for all that memory keeps at once.
constexpr size_t kSmallHeadBytes = 4096;
// Suffix of a body file created under a name (it is unlinked at once).
constexpr std::string_view kNamedSuffix = ".body";

struct Place {
  std::mutex mu;
  std::string directory;  // empty: ProgramDirectory() + TEMP/
  std::string prefix = "body";
  bool made = false;  // the directory was made once
};

Place& SpoolPlace() {
  static Place place;
  return place;
}

std::atomic<BodySpoolLog> g_log{nullptr};

// Writes a line to the program's debug log; the characters it printed on
// the error stream.
int Log(const std::string& text) {
  const BodySpoolLog log = g_log.load(std::memory_order_relaxed);
  return log ? log(kLog, text) : WriteDebugLog(kLog, text);
}

// The body directories that cannot be written now (a plain file of that
// name, a directory the program may not write, a full or read-only file
// system, no inodes left). Every body that needs a file there is refused as
// its protocol refuses a full disk; the operator learns the cause once an
// outage, in the event log and on the error stream, and its end once more.
WriteOutages& BodyOutages() {
  static WriteOutages outages;
  return outages;
}

void TellOperator(int type, const std::string& text) {
  // On the error stream once: the debug log may have echoed it there.
  if (Log(text) == 0) std::fprintf(stderr, "%s: %s\n", kLog, text.c_str());
  ReportServiceEvent(type, text);
}

// A body file could not be made (what: "create") or written in dir.
void NoteBodyFileFailed(const char* what, const std::string& dir, int error) {
  const std::string text = StringPrintf(
      "Unable to %s a body file in %s: %s (error %d); requests of more than %zu bytes are "
      "refused until it can be written",
      what, dir.c_str(), std::strerror(error), error, kBodyMemoryBytes);
  if (BodyOutages().Failed(dir)) {
    TellOperator(kAlertError, text);
  } else {
    Log(text);
  }
}

// A body file was made and written in dir.
void NoteBodyFileWritten(const std::string& dir) {
  if (!BodyOutages().Any()) return;
  if (const std::optional<uint32_t> refused = BodyOutages().Written(dir)) {
    TellOperator(kAlertInformation,
                 StringPrintf("Body files are written again in %s; %u could not be written before",
                              dir.c_str(), *refused));
  }
}

std::string DirectoryLocked(Place& p) {
  return p.directory.empty() ? ProgramDirectory() + kBodySpoolDirectory + "/" : p.directory;
}

// A new file for a body in the directory (dir receives it), unnamed where
// the file system allows it, else named and unlinked at once: -1 on failure
// (errno set).
int NewBodyFile(std::string& dir) {
  Place& p = SpoolPlace();
  std::string prefix;
  {
    std::lock_guard lock(p.mu);
    dir = DirectoryLocked(p);
    prefix = p.prefix;
    if (!p.made) p.made = platform::EnsureDirectory(dir);
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    if (fd < 0 && errno == ENOENT) {
      // The directory went meanwhile: made again once.
      std::lock_guard lock(p.mu);
      p.made = platform::EnsureDirectory(dir);
      fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    return fd;
  }
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        dir +
        StringPrintf("%s-%ld-%llu", prefix.c_str(), static_cast<long>(::getpid()),
                     static_cast<unsigned long long>(counter.fetch_add(1))) +
        std::string(kNamedSuffix);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void SetBodySpoolLog(BodySpoolLog log) {
  g_log.store(log, std::memory_order_relaxed);
}

void SetBodySpoolPlace(std::string directory, std::string prefix) {
  Place& p = SpoolPlace();
  std::lock_guard lock(p.mu);
  if (!directory.empty() && directory.back() != '/') directory += '/';
  p.directory = std::move(directory);
  if (!prefix.empty()) p.prefix = std::move(prefix);
  p.made = false;
}

std::string BodySpoolDirectory() {
  Place& p = SpoolPlace();
  std::lock_guard lock(p.mu);
  return DirectoryLocked(p);
}

void RemoveBodySpoolLeftovers() {
  Place& p = SpoolPlace();
  std::string dir;
  std::string pattern;
  {
    std::lock_guard lock(p.mu);
    dir = DirectoryLocked(p);
    pattern = p.prefix + "-*" + std::string(kNamedSuffix);
  }
  const std::string own = pattern.substr(0, pattern.size() - kNamedSuffix.size() - 1);
  for (const platform::DirEntry& e : platform::ListDirectoryNames(dir, pattern)) {
    // Only names of this program's own (the listing ignores case).
    if (e.is_directory || e.name.compare(0, own.size(), own) != 0) continue;
    if (::unlink((dir + e.name).c_str()) == 0) {
      Log("Body file left by an earlier run removed: " + e.name);
    }
  }
}

uint64_t BodyDisk::Bound() {
  if (fixed_bound_ > 0) return fixed_bound_;
  std::lock_guard lock(mu_);
  const int64_t now = platform::MonotonicMs();
  if (looked_ms_ < 0 || now - looked_ms_ >= kFreeSpaceLookMs) {
    looked_ms_ = now;
    struct statvfs st {};
    const std::string dir = BodySpoolDirectory();
    // Before its directory is made, the program directory's file system.
    if (::statvfs(dir.c_str(), &st) == 0 || ::statvfs(ProgramDirectory().c_str(), &st) == 0) {
      // The space the bodies in flight took counts as theirs to have.
      const uint64_t free = uint64_t{st.f_bavail} * st.f_frsize + held();
      bound_ = std::min(kBodyDiskMaxBytes, free / kBodyDiskFreeShare);
    } else {
      bound_ = kBodyDiskMaxBytes;
    }
  }
  return bound_;
}

bool BodyDisk::Take(uint64_t bytes) {
  const uint64_t bound = Bound();
  uint64_t now = held_.load(std::memory_order_relaxed);
  do {
    if (now + bytes > bound) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void BodyDisk::Give(uint64_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

BodyDisk& ProcessBodyDisk() {
  static BodyDisk disk;
  return disk;
}

BodySpool::BodySpool(BodyDisk& disk, size_t memory_bytes)
    : disk_(disk), memory_bytes_(memory_bytes) {}

BodySpool::~BodySpool() {
  Close();
}

void BodySpool::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (on_disk_ > 0) disk_.Give(std::exchange(on_disk_, 0));
}

void BodySpool::Clear() {
  Close();
  std::string().swap(head_);
  size_ = 0;
  no_room_ = false;
}

bool BodySpool::Append(std::string_view bytes) {
  if (no_room_) return false;
  if (bytes.empty()) return true;
  if (fd_ < 0 && head_.size() < memory_bytes_) {
    const size_t n = std::min(bytes.size(), memory_bytes_ - head_.size());
    // Room for all that memory keeps, made once: a buffer that doubled its
    // way there could take twice that.
    if (head_.size() + n > head_.capacity() && head_.size() + n > kSmallHeadBytes) {
      head_.reserve(memory_bytes_);
    }
    head_.append(bytes.substr(0, n));
    size_ += n;
    bytes.remove_prefix(n);
    if (bytes.empty()) return true;
  }
  if (!ToDisk(bytes)) {
    no_room_ = true;
    Close();
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool BodySpool::ToDisk(std::string_view bytes) {
  if (!disk_.Take(bytes.size())) {
    const std::string text = StringPrintf(
        "Bodies in flight hold %llu bytes on disk, their bound: a body of more than "
        "%zu bytes finds no room",
        static_cast<unsigned long long>(disk_.held()), size_);
    Log(text);
    return false;
  }
  on_disk_ += bytes.size();
  std::string made_in;  // the directory of a file made now
  if (fd_ < 0) {
    fd_ = NewBodyFile(made_in);
    if (fd_ < 0) {
      NoteBodyFileFailed("create", made_in, errno);
      return false;
    }
  }
  if (!WriteAll(fd_, bytes)) {
    const int error = errno;
    NoteBodyFileFailed("write", made_in.empty() ? BodySpoolDirectory() : made_in, error);
    return false;
  }
  if (!made_in.empty()) NoteBodyFileWritten(made_in);
  return true;
}

bool BodySpool::ReadAll(std::string& out) const {
  out.clear();
  out.reserve(size_);
  out.append(head_);
  if (fd_ < 0) return true;
  out.resize(size_);
  size_t at = head_.size();
  off_t offset = 0;
  while (at < size_) {
    const ssize_t n = ::pread(fd_, out.data() + at, size_ - at, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Log(StringPrintf("Error %d reading a body file back", n < 0 ? errno : 0));
      out.resize(at);
      return false;
    }
    at += static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

BodyGate::Ticket& BodyGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    aside_ = std::exchange(other.aside_, false);
  }
  return *this;
}

// Test hook: with GW_HOLD_BODY_GATE=<path> in the environment, a finished
// body's handler keeps its turn at the gate while that file exists, as a
// handler that waits on a peer would.
void HeldByTestHook() {
  static const char* const path = ::getenv("GW_HOLD_BODY_GATE");
  if (!path) return;
  while (::access(path, F_OK) == 0) ::usleep(20000);
}

void BodyGate::Ticket::Release() {
  if (!gate_) return;
  HeldByTestHook();
  std::exchange(gate_, nullptr)->Leave(std::exchange(bytes_, 0), std::exchange(aside_, false));
}

bool BodyGate::Ticket::StepAside() {
  if (!gate_ || bytes_ == 0 || aside_) return true;
  Wakes wakes;
  {
    std::lock_guard lock(gate_->mu_);
    if (bytes_ > gate_->aside_bound_ - std::min(gate_->aside_held_, gate_->aside_bound_)) {
      return false;
    }
    gate_->aside_held_ += bytes_;
    gate_->held_ -= bytes_;
    aside_ = true;
    gate_->AdmitLocked(wakes);  // those in line may fit now
  }
  gate_->Admitted(wakes);
  return true;
}

void BodyGate::Ticket::StepBack() {
  if (!gate_ || !aside_) return;
  std::lock_guard lock(gate_->mu_);
  gate_->aside_held_ -= bytes_;
  gate_->held_ += bytes_;
  aside_ = false;
}

namespace {
// The ticket of the request the calling thread serves (BodyGate::Serving).
thread_local BodyGate::Ticket* t_serving_ticket = nullptr;
}  // namespace

BodyGate::Serving::Serving(Ticket& ticket) : before_(std::exchange(t_serving_ticket, &ticket)) {}

BodyGate::Serving::~Serving() {
  t_serving_ticket = before_;
}

BodyGate::Aside::Aside() {
  if (!t_serving_ticket || t_serving_ticket->aside()) return;
  fits_ = t_serving_ticket->StepAside();
  if (fits_) ticket_ = t_serving_ticket;
}

BodyGate::Aside::~Aside() {
  if (ticket_) ticket_->StepBack();
}

// One in line: its bytes, and once its turn has come, admitted (its bytes
// counted in held_ until its ticket ends).
struct BodyGate::Waiter {
  size_t bytes = 0;
  bool admitted = false;
  std::function<void()> wake;  // empty: a thread waits in Enter
};

BodyGate::Place& BodyGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Leave();
    gate_ = std::exchange(other.gate_, nullptr);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

void BodyGate::Place::Leave() {
  if (waiter_) gate_->GiveUp(std::exchange(waiter_, nullptr));
  gate_ = nullptr;
}

void BodyGate::AdmitLocked(Wakes& wakes) {
  while (!line_.empty()) {
    Waiter& w = *line_.front();
    if (held_ != 0 && (held_ > bound_ || w.bytes > bound_ - held_)) break;
    held_ += w.bytes;
    w.admitted = true;
    if (w.wake) wakes.push_back(std::move(w.wake));
    line_.pop_front();
  }
}

// After the lock: those let through are told.
void BodyGate::Admitted(Wakes& wakes) {
  turn_.notify_all();
  for (std::function<void()>& wake : wakes) wake();
}

BodyGate::Ticket BodyGate::Enter(size_t bytes) {
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  Wakes wakes;
  {
    std::unique_lock lock(mu_);
    line_.push_back(waiter);
    AdmitLocked(wakes);
    turn_.wait(lock, [&] { return waiter->admitted; });
  }
  Admitted(wakes);
  Ticket t;
  t.gate_ = this;
  t.bytes_ = bytes;
  return t;
}

bool BodyGate::TryEnter(size_t bytes, Place& place, std::function<void()> wake, Ticket& ticket) {
  Wakes wakes;
  bool in = false;
  {
    std::lock_guard lock(mu_);
    if (!place.waiter_) {
      place.gate_ = this;
      place.waiter_ = std::make_shared<Waiter>();
      place.waiter_->bytes = bytes;
      line_.push_back(place.waiter_);
      AdmitLocked(wakes);
    }
    in = place.waiter_->admitted;
    if (in) {
      ticket.Release();
      ticket.gate_ = this;
      ticket.bytes_ = std::exchange(place.waiter_, nullptr)->bytes;
      place.gate_ = nullptr;
    } else {
      place.waiter_->wake = std::move(wake);
    }
  }
  // Its own wake was not set yet: only others' are called.
  Admitted(wakes);
  return in;
}

// A place given up: its turn, if it had come, goes to those behind it.
void BodyGate::GiveUp(const std::shared_ptr<Waiter>& waiter) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (waiter->admitted) {
      held_ -= waiter->bytes;
    } else {
      line_.erase(std::find(line_.begin(), line_.end(), waiter));
    }
    AdmitLocked(wakes);
  }
  Admitted(wakes);
}

void BodyGate::Leave(size_t bytes, bool aside) {
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    (aside ? aside_held_ : held_) -= bytes;
    AdmitLocked(wakes);
  }
  Admitted(wakes);
}

size_t BodyGate::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t BodyGate::aside() const {
  std::lock_guard lock(mu_);
  return aside_held_;
}

size_t BodyGate::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

BodyGate& ProcessBodyGate() {
  static BodyGate gate(kFinishedBodyBytes, kWaitingBodyBytes);
  return gate;
}

bool WaitingRequest::Keep(std::string_view request) {
  spool_.emplace();
  if (spool_->Append(request)) return true;
  spool_.reset();
  return false;
}

bool WaitingRequest::Take(std::string& request, BodyGate::Ticket& ticket) {
  return Take(request, ticket, {}, nullptr);
}

bool WaitingRequest::Take(std::string& request, BodyGate::Ticket& ticket,
                          const std::function<void()>& wake, bool* waits) {
  request.clear();
  if (waits) *waits = false;
  if (!spool_) return false;
  if (spool_->on_disk()) {
    if (!wake) {
      ticket = ProcessBodyGate().Enter(spool_->size());
    } else if (!ProcessBodyGate().TryEnter(spool_->size(), place_, wake, ticket)) {
      if (waits) *waits = true;
      return false;
    }
  }
  const bool read = spool_->ReadAll(request);
  spool_.reset();
  if (!read) {
    ticket.Release();
    request.clear();
  }
  return read;
}

}  // namespace gw
