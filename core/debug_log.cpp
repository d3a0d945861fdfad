#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/os/clock.h"
#include "platform/os/file_mode.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr platform::Millis kRollOverPause{1000};
constexpr mode_t kDebugLogFileMode = platform::kPrivateFileMode;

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
  signal_fd_.store(-1);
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
  if (::rename(log.c_str(), bak.c_str()) != 0) {
    ::unlink(log.c_str());
  } else {
    // A log of an earlier version may still be readable to others.
    platform::MakeFilePrivate(bak);
  }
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
  // Debug lines may carry what a peer sent: the file is the owner's alone,
  // also when an earlier run made it readable to others.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kDebugLogFileMode);
  // The day is remembered even when the open failed, so that the next try
  // comes with the next roll-over rather than with every line.
  day_ = today.day;
  size_ = 0;
  if (fd_ < 0) return false;
  platform::MakeFilePrivate(fd_);
  if (is_new) platform::SetFileCreationTime(path, platform::Now());
  off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  const platform::SystemTime now = platform::Now();
  const platform::LocalTime local = platform::ToLocalTime(now);
  const platform::LocalTime utc = platform::ToUtcTime(now);
  utc_offset_seconds_.store(platform::UnixSeconds(platform::FromLocalTime(local)) -
                            platform::UnixSeconds(platform::FromLocalTime(utc)));
  signal_fd_.store(fd_);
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
    // A line the disk has no room for is dropped whole.
    if (fd_ >= 0 && platform::AppendWhole(fd_, line)) size_ += line.size();
  }
  if (!Echoes()) return 0;
  if (!enabled() && !EchoesWhenOff()) return 0;
  int written = std::fprintf(options_.echo, "%.*s: %.*s\n", ClampToInt(routine.size()),
                             routine.data(), ClampToInt(text.size()), text.data());
  return written < 0 ? 0 : written;
}

namespace {

// Appends a decimal number of at least width digits; async-signal-safe.
char* AppendDecimal(char* out, char* end, uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 24);
  while (n < width && n < 24) digits[n++] = '0';
  while (n > 0 && out < end) *out++ = digits[--n];
  return out;
}

char* AppendText(char* out, char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

void WriteAllSignalSafe(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void DebugLog::WriteFromSignalHandler(const char* routine, const char* text) const {
  char line[512];
  char* const end = line + sizeof(line) - 2;
  const int fd = signal_fd_.load();
  if (enabled() && fd >= 0) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t local = static_cast<int64_t>(ts.tv_sec) + utc_offset_seconds_.load();
    const uint64_t in_day = static_cast<uint64_t>(((local % 86400) + 86400) % 86400);
    char* p = line;
    p = AppendDecimal(p, end, in_day / 3600, 2);
    p = AppendText(p, end, ":");
    p = AppendDecimal(p, end, in_day / 60 % 60, 2);
    p = AppendText(p, end, ":");
    p = AppendDecimal(p, end, in_day % 60, 2);
    p = AppendText(p, end, ":");
    p = AppendDecimal(p, end, static_cast<uint64_t>(ts.tv_nsec / 1000000), 3);
    p = AppendText(p, end, " ");
    if (options_.tag == DebugLineTag::kThreadSlot) {
      const ThreadTable& table = options_.threads ? *options_.threads : DefaultThreadTable();
      p = AppendText(p, end, "[");
      p = AppendDecimal(p, end, table.Slot(), 1);
      p = AppendText(p, end, "] ");
    }
    p = AppendText(p, end, routine);
    p = AppendText(p, end, ":  ");
    p = AppendText(p, end, text);
    *p++ = '\r';
    *p++ = '\n';
    WriteAllSignalSafe(fd, line, static_cast<size_t>(p - line));
  }
  if (options_.echo == stderr && Echoes()) {
    char* p = line;
    p = AppendText(p, end, routine);
    p = AppendText(p, end, ": ");
    p = AppendText(p, end, text);
    *p++ = '\n';
    WriteAllSignalSafe(STDERR_FILENO, line, static_cast<size_t>(p - line));
  }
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
