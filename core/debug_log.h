// The debug-log writer through which every routine reports what it does.
//
// With the log enabled, each call writes one line
//   "HH:MM:SS:mmm [slot] routine:  text\r\n"
// (local time with milliseconds, the calling thread's slot) to the log file,
// which rolls over to its ".BAK" twin at the first line of each run, at the
// first line of each new day and when it has outgrown its size limit. Enabled
// or not, "routine: text\n" goes to the error stream, except for logs set to
// be silent while off (the running gateway's own and the SMPP library's,
// which every message passes through), so that threads do not queue on the
// stream's lock for lines nobody asked for.
//
// The gateway's log is SMSDEBUG.LOG in the program directory (the default
// instance behind WriteDebugLog); other programs and libraries keep their own
// instance with their own file name and directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/thread_frame.h"

namespace gw {

inline constexpr uint64_t kDebugMaxSizeUnit = 1048576;  // DebugMaxSize counts MB
inline constexpr uint32_t kDefaultDebugMaxSizeMb = 512;

// What a line carries in brackets after its time.
enum class DebugLineTag {
  kThreadSlot,   // "[%u] " with the thread's slot (0 when not registered)
  kThreadIdHex,  // "[%X] " with the thread's id
  kNone,         // nothing
};

// A bit of the debug-mode flag that the link libraries take (SMPP, UCP,
// CIMD; ApplyDebugMode): their log is written to its file only, nothing is
// echoed on the error stream. For a host whose terminal is for its own
// lines, not for log lines (the configuration program).
inline constexpr int kDebugModeFileOnly = 2;

struct DebugLogOptions {
  // Directory of the file; empty means the program directory, looked up each
  // time the file is opened.
  std::string directory;
  // File name; the backup has the last four characters replaced by ".BAK".
  std::string file_name = "SMSDEBUG.LOG";
  DebugLineTag tag = DebugLineTag::kThreadSlot;
  // Source of slot numbers; nullptr means the default thread table.
  const ThreadTable* threads = nullptr;
  // true: the first line of a run rolls the file over; false: it opens the
  // file, which is rolled over only when it dates from another day.
  bool roll_at_first_line = true;
  // Whether opening judges the file's date by its last write rather than by
  // its creation time.
  bool date_from_modification_time = false;
  // Where every line is echoed; nullptr echoes nothing.
  std::FILE* echo = stderr;
  // Whether lines are echoed while the log is off.
  bool echo_when_off = true;
};

class DebugLog {
 public:
  explicit DebugLog(DebugLogOptions options = {});
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // The Debug setting: whether lines go to the file (off by default).
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Whether a line written now goes anywhere (the file, or the echo): a
  // caller may skip building a line nobody would see.
  bool Writes() const { return enabled() || (Echoes() && EchoesWhenOff()); }
  // Overrides echo_when_off: whether every thread's lines are echoed while
  // the log is off.
  void SetEchoWhenOff(bool on) { echo_when_off_.store(on, std::memory_order_relaxed); }
  // While on, the calling thread's lines are echoed with the log off too
  // (what a program's start-up reports, for a person who started it by
  // hand); other threads' lines are not, for they are debug lines.
  void EchoWhenOffFromThisThread(bool on) {
    echo_thread_.store(on ? std::this_thread::get_id() : std::thread::id(),
                       std::memory_order_relaxed);
  }
  // A debug-mode flag handed to a library: non-zero enables the log; with
  // kDebugModeFileOnly nothing is echoed, enabled or not.
  void ApplyDebugMode(int flag) {
    SetEnabled(flag != 0);
    echo_off_.store((flag & kDebugModeFileOnly) != 0, std::memory_order_relaxed);
  }
  // The DebugMaxSize setting in MB (default 512); 0 means no limit.
  void SetMaxSizeMb(uint32_t megabytes);
  // The same limit in bytes.
  void SetMaxSizeBytes(uint64_t bytes);
  // Moves the log to another directory (takes effect at the next open).
  void SetDirectory(std::string directory);

  // Writes one line; returns the characters written to the error stream.
  int Write(std::string_view routine, std::string_view text);
  // Writes one line from a signal handler: only async-signal-safe calls, no
  // lock, no allocation. The file gets the line when the log is enabled and
  // its file is open (no roll-over); the local time is taken from the clock
  // with the zone offset noted when the file was last opened. The error
  // stream gets "routine: text\n" as from Write.
  void WriteFromSignalHandler(const char* routine, const char* text) const;
  // Opens the file when it is closed, first moving aside a file that dates
  // from another day. True when it is open afterwards.
  bool Open();
  // Closes the file when it is open.
  void Close();
  bool IsOpen() const;

  std::string LogPath() const;
  std::string BackupPath() const;

 private:
  std::string LogPathLocked() const;
  std::string BackupPathLocked() const;
  bool OpenLocked();
  void CloseLocked();
  void MoveAsideLocked();
  void AppendTag(std::string& line) const;
  bool Echoes() const { return options_.echo && !echo_off_.load(std::memory_order_relaxed); }
  bool EchoesWhenOff() const {
    return echo_when_off_.load(std::memory_order_relaxed) ||
           echo_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  const DebugLogOptions options_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> echo_when_off_{true};
  // The thread whose lines are echoed while off (EchoWhenOffFromThisThread).
  std::atomic<std::thread::id> echo_thread_{};
  std::atomic<bool> echo_off_{false};  // kDebugModeFileOnly
  // Everything below is guarded by mu_.
  mutable std::mutex mu_;
  std::string directory_;
  uint64_t max_size_ = uint64_t{kDefaultDebugMaxSizeMb} * kDebugMaxSizeUnit;
  int fd_ = -1;
  // Copies of the open file and of the local zone's offset from UTC in
  // seconds, for WriteFromSignalHandler, which takes no lock.
  std::atomic<int> signal_fd_{-1};
  std::atomic<int64_t> utc_offset_seconds_{0};
  int day_ = -1;  // day of the month the open file belongs to
  bool open_tried_ = false;
  uint64_t size_ = 0;  // size of the open file
};

// The gateway's own log, SMSDEBUG.LOG in the program directory.
DebugLog& DefaultDebugLog();
int WriteDebugLog(std::string_view routine, std::string_view text);
bool OpenDebugLog();
void CloseDebugLog();

// Writes the text at the file's current position; the bytes written, 0 on
// failure.
size_t WriteFileString(int fd, std::string_view text);

}  // namespace gw
