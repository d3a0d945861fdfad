#include "platform/os/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/os/file_mode.h"
#include "platform/os/fixed_text.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace platform {
namespace {

// A line longer than this is no line of ours; reading skips it.
constexpr size_t kMaxLineBytes = 64 * 1024;
// What the escaped source and text may take of a line.
constexpr size_t kMaxSourceBytes = 256;
constexpr size_t kMaxTextBytes = kMaxLineBytes - 512;
constexpr size_t kFieldCount = 5;
constexpr size_t kTimeFieldLength = 25;  // "YYYY-MM-DD hh:mm:ss +hhmm"
// What the escaped text of an event written from a signal handler may take.
constexpr size_t kMaxSignalTextBytes = 1000;

const char* TypeName(EventType type) {
  switch (type) {
    case EventType::kError:
      return "Error";
    case EventType::kWarning:
      return "Warning";
    default:
      return "Information";
  }
}

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

// A character as a line holds it (itself, or its escape); its length.
size_t EscapeChar(char c, char piece[4]) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  if (c == '\\' || c == '\t' || c == '\r' || c == '\n') {
    piece[0] = '\\';
    piece[1] = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\r' ? 'r' : 'n';
    return 2;
  }
  if (u < 0x20 || u == 0x7f) {
    piece[0] = '\\';
    piece[1] = 'x';
    piece[2] = kHex[u >> 4];
    piece[3] = kHex[u & 0xf];
    return 4;
  }
  piece[0] = c;
  return 1;
}

// Escapes control characters and the backslash; stops before the result would
// pass max_bytes, never inside an escape.
std::string Escape(std::string_view in, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(in.size(), max_bytes));
  for (char c : in) {
    char piece[4];
    const size_t len = EscapeChar(c, piece);
    if (out.size() + len > max_bytes) break;
    out.append(piece, len);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The reverse of Escape; a backslash that starts no known escape stays.
std::string Unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    char e = in[i + 1];
    if (e == '\\' || e == 't' || e == 'r' || e == 'n') {
      out += e == '\\' ? '\\' : e == 't' ? '\t' : e == 'r' ? '\r' : '\n';
      ++i;
    } else if (e == 'x' && i + 3 < in.size() && HexValue(in[i + 2]) >= 0 &&
               HexValue(in[i + 3]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 2]) * 16 + HexValue(in[i + 3]));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatLine(std::string_view source, EventType type, uint32_t id,
                       std::string_view text) {
  LocalTime lt = LocalNow();
  long offset = lt.utc_offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld", lt.year,
                lt.month, lt.day, lt.hour, lt.minute, lt.second, sign, offset / 3600,
                offset % 3600 / 60);
  std::string line = stamp;
  line += '\t';
  line += TypeName(type);
  line += '\t';
  line += Escape(source, kMaxSourceBytes);
  line += '\t';
  line += std::to_string(id);
  line += '\t';
  line += Escape(text, kMaxTextBytes);
  line += '\n';
  return line;
}

void WriteSyslog(std::string_view source, EventType type, const std::string& text) {
  // openlog keeps the pointer it is given, so the name lives here.
  static std::mutex mu;
  static std::string ident;
  static bool open = false;
  std::lock_guard<std::mutex> lock(mu);
  std::string wanted = Escape(source, kMaxSourceBytes);
  if (!open || ident != wanted) {
    if (open) closelog();
    ident = std::move(wanted);
    openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    open = true;
  }
  syslog(SyslogPriority(type), "%s", text.c_str());
}

// Parses exactly `digits` decimal digits.
bool ParseDigits(std::string_view s, size_t at, size_t digits, int* out) {
  if (at + digits > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool ParseTime(std::string_view s, LocalTime* lt) {
  if (s.size() != kTimeFieldLength || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[19] != ' ' || (s[20] != '+' && s[20] != '-')) {
    return false;
  }
  int oh = 0, om = 0;
  if (!ParseDigits(s, 0, 4, &lt->year) || !ParseDigits(s, 5, 2, &lt->month) ||
      !ParseDigits(s, 8, 2, &lt->day) || !ParseDigits(s, 11, 2, &lt->hour) ||
      !ParseDigits(s, 14, 2, &lt->minute) || !ParseDigits(s, 17, 2, &lt->second) ||
      !ParseDigits(s, 21, 2, &oh) || !ParseDigits(s, 23, 2, &om)) {
    return false;
  }
  long offset = oh * 3600L + om * 60L;
  lt->utc_offset_seconds = s[20] == '-' ? -offset : offset;
  return true;
}

// What PrepareSignalEvents notes for ReportEventFromSignalHandler.
struct SignalEvents {
  char path[4096] = {};
  char source[kMaxSourceBytes + 1] = {};
  std::atomic<long> utc_offset_seconds{0};
  std::atomic<bool> prepared{false};
};

SignalEvents g_signal_events;

// The longest line written from a signal handler: time, type, source, id
// and text.
using SignalLine = FixedText<kTimeFieldLength + kMaxSourceBytes + kMaxSignalTextBytes + 64>;

// Appends text as Escape writes it, up to max bytes; never inside an escape.
void AppendEscaped(SignalLine& line, const char* text, size_t max) {
  const size_t end = line.size() + max;
  for (; *text; ++text) {
    char piece[4];
    const size_t len = EscapeChar(*text, piece);
    if (line.size() + len > end) break;
    line.Add(std::string_view(piece, len));
  }
}

// The date of a day counted from 1970-01-01 (proleptic Gregorian).
void DateOfDay(int64_t day, int64_t* year, unsigned* month, unsigned* mday) {
  day += 719468;
  const int64_t era = (day >= 0 ? day : day - 146096) / 146097;
  const auto of_era = static_cast<unsigned>(day - era * 146097);
  const unsigned year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const unsigned of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned m = (5 * of_year + 2) / 153;
  *mday = of_year - (153 * m + 2) / 5 + 1;
  *month = m < 10 ? m + 3 : m - 9;
  *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

bool ReportEvent(std::string_view source, EventType type, uint32_t id, std::string_view text) {
  const std::string line = FormatLine(source, type, id, text);
  WriteSyslog(source, type, Escape(text, kMaxTextBytes));

  const std::string path = ProgramPath(kEventLogFileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  // Events name accounts, numbers and addresses: the file is its owner's
  // alone, also when an earlier version made it readable to all.
  MakeFilePrivate(fd);
  // One write per line: appends of other threads and processes land before or
  // after it, never inside; a line the disk has no room for is dropped whole.
  const bool ok = AppendWhole(fd, line);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

void PrepareSignalEvents(std::string_view source) {
  SignalEvents& e = g_signal_events;
  e.prepared.store(false);
  const std::string path = ProgramPath(kEventLogFileName);
  const std::string escaped = Escape(source, kMaxSourceBytes);
  if (path.size() >= sizeof e.path) return;
  std::memcpy(e.path, path.c_str(), path.size() + 1);
  std::memcpy(e.source, escaped.c_str(), escaped.size() + 1);
  e.utc_offset_seconds.store(LocalNow().utc_offset_seconds);
  e.prepared.store(true);
}

bool ReportEventFromSignalHandler(EventType type, const char* text) {
  SignalEvents& e = g_signal_events;
  if (!e.prepared.load()) return false;
  const long offset = e.utc_offset_seconds.load();
  const int64_t local = UnixSeconds(Now()) + offset;
  const int64_t day = (local >= 0 ? local : local - 86399) / 86400;
  const int64_t in_day = local - day * 86400;
  int64_t year = 0;
  unsigned month = 0, mday = 0;
  DateOfDay(day, &year, &month, &mday);
  SignalLine line;
  line.Number(static_cast<uint64_t>(std::max<int64_t>(year, 0)), 4).Add("-");
  line.Number(month, 2).Add("-").Number(mday, 2).Add(" ");
  line.Number(static_cast<uint64_t>(in_day / 3600), 2).Add(":");
  line.Number(static_cast<uint64_t>(in_day / 60 % 60), 2).Add(":");
  line.Number(static_cast<uint64_t>(in_day % 60), 2).Add(offset < 0 ? " -" : " +");
  const long away = offset < 0 ? -offset : offset;
  line.Number(static_cast<uint64_t>(away / 3600), 2)
      .Number(static_cast<uint64_t>(away % 3600 / 60), 2);
  line.Add("\t").Add(TypeName(type)).Add("\t").Add(e.source).Add("\t0\t");
  AppendEscaped(line, text, kMaxSignalTextBytes);
  line.Add("\n");
  const int fd = ::open(e.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  const bool ok = AppendWhole(fd, line.view());
  ::close(fd);
  return ok;
}

std::optional<EventLogEntry> ParseEventLogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view fields[kFieldCount];
  size_t count = 0;
  while (count < kFieldCount - 1) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields[count++] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[count] = line;
  if (line.find('\t') != std::string_view::npos) return std::nullopt;

  EventLogEntry e;
  if (!ParseTime(fields[0], &e.time)) return std::nullopt;
  if (fields[1] == "Error") {
    e.type = EventType::kError;
  } else if (fields[1] == "Warning") {
    e.type = EventType::kWarning;
  } else if (fields[1] == "Information") {
    e.type = EventType::kInformation;
  } else {
    return std::nullopt;
  }
  e.source = Unescape(fields[2]);
  std::string_view id = fields[3];
  if (id.empty() || id.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  e.id = static_cast<uint32_t>(v);
  e.text = Unescape(fields[4]);
  return e;
}

std::vector<EventLogEntry> ReadEventLog(uint64_t from_record, size_t max_entries,
                                        uint64_t* next_record) {
  std::vector<EventLogEntry> out;
  uint64_t next = from_record;
  const std::string path = ProgramPath(kEventLogFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (next_record) *next_record = 0;
    return out;
  }
  off_t end = ::lseek(fd, 0, SEEK_END);
  uint64_t pos = from_record;
  if (end < 0 || pos > static_cast<uint64_t>(end)) pos = 0;
  // A record starts a line; after a clear and new writes it may not, and the
  // rest of that line is skipped.
  bool skip_partial = false;
  if (pos > 0) {
    char before = 0;
    skip_partial = ::pread(fd, &before, 1, static_cast<off_t>(pos - 1)) != 1 || before != '\n';
  }
  next = pos;

  std::string current;
  bool overlong = skip_partial;  // discard up to the next line end
  uint64_t line_start = pos;
  char buf[16384];
  while (out.size() < max_entries) {
    ssize_t n = ::pread(fd, buf, sizeof(buf), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t k = 0; k < n && out.size() < max_entries; ++k) {
      char c = buf[k];
      if (c == '\n') {
        if (!overlong) {
          if (auto e = ParseEventLogLine(current)) {
            e->record = line_start;
            out.push_back(std::move(*e));
          }
        }
        current.clear();
        overlong = false;
        line_start = pos + static_cast<uint64_t>(k) + 1;
        next = line_start;
      } else if (!overlong) {
        if (current.size() >= kMaxLineBytes) {
          overlong = true;
          current.clear();
        } else {
          current += c;
        }
      }
    }
    pos += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (next_record) *next_record = next;
  return out;
}

bool ClearEventLog() {
  const std::string path = ProgramPath(kEventLogFileName);
  return ::truncate(path.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace platform
