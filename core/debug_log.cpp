#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/os/clock.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"

namespace gw {
namespace {

constexpr platform::Millis kRollOverPause{1000};

bool SameDate(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

int ClampToInt(size_t n) {
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

size_t WriteFileString(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) return 0;
    done += static_cast<size_t>(n);
  }
  return done;
}

DebugLog::DebugLog(DebugLogOptions options)
    : options_(std::move(options)), directory_(options_.directory) {
  echo_when_off_.store(options_.echo_when_off);
}

DebugLog::~DebugLog() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

void DebugLog::SetMaxSizeMb(uint32_t megabytes) {
  SetMaxSizeBytes(uint64_t{megabytes} * kDebugMaxSizeUnit);
}

void DebugLog::SetMaxSizeBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  max_size_ = bytes;
}

void DebugLog::SetDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(mu_);
  directory_ = std::move(directory);
}

std::string DebugLog::LogPathLocked() const {
  std::string dir = directory_.empty() ? platform::GetProgramDirectory() : directory_;
  return platform::JoinPath(dir, options_.file_name);
}

std::string DebugLog::BackupPathLocked() const {
  std::string path = LogPathLocked();
  // The backup's name is the log's with its last four characters (".LOG")
  // replaced.
  if (options_.file_name.size() >= 4) path.resize(path.size() - 4);
  return path + ".BAK";
}

std::string DebugLog::LogPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return LogPathLocked();
}

std::string DebugLog::BackupPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return BackupPathLocked();
}

bool DebugLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

void DebugLog::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DebugLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

void DebugLog::MoveAsideLocked() {
  std::string log = LogPathLocked();
  std::string bak = BackupPathLocked();
  ::unlink(bak.c_str());
  platform::SleepFor(kRollOverPause);
  if (::rename(log.c_str(), bak.c_str()) != 0) ::unlink(log.c_str());
  platform::SleepFor(kRollOverPause);
}

bool DebugLog::OpenLocked() {
  open_tried_ = true;
  if (fd_ >= 0) return true;
  const std::string path = LogPathLocked();
  const platform::LocalTime today = platform::LocalNow();
  bool is_new = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto stamp = options_.date_from_modification_time ? platform::GetFileModificationTime(path)
                                                      : platform::GetFileCreationTime(path);
    if (stamp && !SameDate(platform::ToLocalTime(*stamp), today)) {
      MoveAsideLocked();
    } else {
      is_new = false;
    }
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The day is remembered even when the open failed, so that the next try
  // comes with the next roll-over rather than with every line.
  day_ = today.day;
  size_ = 0;
  if (fd_ < 0) return false;
  if (is_new) platform::SetFileCreationTime(path, platform::Now());
  off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  return true;
}

bool DebugLog::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  return OpenLocked();
}

void DebugLog::AppendTag(std::string& line) const {
  char tag[24];
  int n = 0;
  switch (options_.tag) {
    case DebugLineTag::kThreadSlot: {
      const ThreadTable& table = options_.threads ? *options_.threads : DefaultThreadTable();
      n = std::snprintf(tag, sizeof(tag), "[%u] ", static_cast<unsigned>(table.Slot()));
      break;
    }
    case DebugLineTag::kThreadIdHex:
      n = std::snprintf(tag, sizeof(tag), "[%X] ", static_cast<unsigned>(CurrentThreadId()));
      break;
    case DebugLineTag::kNone:
      break;
  }
  if (n > 0) line.append(tag, static_cast<size_t>(n));
}

int DebugLog::Write(std::string_view routine, std::string_view text) {
  if (enabled()) {
    // The time is read once and serves both the day check and the prefix.
    const platform::LocalTime now = platform::LocalNow();
    std::string line;
    line.reserve(40 + routine.size() + text.size());
    char stamp[32];
    int n =
        std::snprintf(stamp, sizeof(stamp), "%02u:%02u:%02u:%03u ", static_cast<unsigned>(now.hour),
                      static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                      static_cast<unsigned>(now.millisecond));
    line.append(stamp, static_cast<size_t>(n));
    AppendTag(line);
    line.append(routine);
    line.append(":  ");
    line.append(text);
    line.append("\r\n");

    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0 && max_size_ != 0 && size_ > max_size_) day_ = -1;
    if (!options_.roll_at_first_line && !open_tried_) {
      OpenLocked();
    } else if (now.day != day_) {
      CloseLocked();
      MoveAsideLocked();
      OpenLocked();
    }
    if (fd_ >= 0) size_ += WriteFileString(fd_, line);
  }
  if (!options_.echo) return 0;
  if (!enabled() && !echo_when_off_.load(std::memory_order_relaxed)) return 0;
  int written = std::fprintf(options_.echo, "%.*s: %.*s\n", ClampToInt(routine.size()),
                             routine.data(), ClampToInt(text.size()), text.data());
  return written < 0 ? 0 : written;
}

DebugLog& DefaultDebugLog() {
  static DebugLog log;
  return log;
}

int WriteDebugLog(std::string_view routine, std::string_view text) {
  return DefaultDebugLog().Write(routine, text);
}

bool OpenDebugLog() {
  return DefaultDebugLog().Open();
}

void CloseDebugLog() {
  DefaultDebugLog().Close();
}

}  // namespace gw
