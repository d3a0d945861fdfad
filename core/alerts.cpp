#include "core/alerts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/dir_list.h"
#include "platform/os/event_log.h"
#include "platform/os/file_mode.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"

namespace gw {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr int kScanPauses = 30;  // 30 pauses of 2 seconds between queue scans
constexpr auto kScanPause = std::chrono::seconds(2);

const char* AlertTypeName(int type, const AlertMailFormat& format) {
  if (type == kAlertInformation) return "Information";
  if (type == kAlertError) return "ERROR";
  if (type == kAlertWarning) return "Warning";
  return format.other_type_word;
}

std::atomic<AlertMailer> g_mailer{nullptr};

void SendProgramAlertMail(int type, std::string_view text) {
  AlertMailer mailer = g_mailer.load();
  if (mailer) {
    mailer(type, text);
  } else {
    SendAlertEMail(type, text);
  }
}

const char* MailSwitch(int type) {
  if (type == kAlertInformation) return "AlertEMailSendInfo";
  if (type == kAlertWarning) return "AlertEMailSendWarning";
  if (type == kAlertError) return "AlertEMailSendError";
  return nullptr;
}

// The addresses of a recipient setting: split at ',' and ';', blanks trimmed.
std::vector<std::string> SplitAddresses(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(",;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = TrimTrailingWhitespace(SkipWhitespace(list.substr(start, end - start)));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// The text with every line end (CR LF, lone CR, lone LF) written as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string DefaultAlertSender() {
  std::string domain = RelayIniString("PLENKO", "DomainName", "", 250);
  if (domain.empty()) domain = RelayIniString("PLENKO", "HostName", kDefaultRelayHostName, 250);
  return std::string(kAlertSenderLocalPart) + "@" + domain;
}

void WriteEventLogEntry(int type, std::string_view text) {
  if (text.size() > kEventTextMax) text = text.substr(0, kEventTextMax);
  if (!platform::ReportEvent(kEventSource, static_cast<platform::EventType>(type), 0, text)) {
    std::fprintf(stderr, "Error %X from ReportEvent\r\n", static_cast<unsigned>(errno));
  }
}

bool SameDay(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

void ReportOncePerDay(const std::string& marker_path, int type, std::string_view text) {
  const platform::LocalTime today = platform::LocalNow();
  if (auto written = platform::GetFileModificationTime(marker_path)) {
    if (SameDay(platform::ToLocalTime(*written), today)) return;
    ::unlink(marker_path.c_str());
  }
  // Only the thread that makes the marker reports.
  int fd = ::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  platform::kPrivateFileMode);
  if (fd < 0) return;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Now().time_since_epoch())
          .count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  ::futimens(fd, times);
  ::close(fd);
  SendProgramAlertMail(type, text);
  WriteEventLogEntry(type, text);
}

std::string FormatRfc822Date(const platform::LocalTime& t) {
  const long offset_minutes = t.utc_offset_seconds / 60;
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return StringPrintf("%s, %d %s %02d %02d:%02d:%02d %c%04ld", kWeekdays[(t.weekday % 7 + 7) % 7],
                      t.day, kMonths[(t.month + 11) % 12], t.year, t.hour, t.minute, t.second,
                      offset_minutes < 0 ? '-' : '+', abs_minutes / 60 * 100 + abs_minutes % 60);
}

std::string FormatRfc822Date() {
  return FormatRfc822Date(platform::LocalNow());
}

std::string FormatLocalDate(const platform::LocalTime& t) {
  return StringPrintf("%s %d, %d", kMonthNames[(t.month + 11) % 12], t.day, t.year);
}

std::string FormatLocalTime(const platform::LocalTime& t) {
  return StringPrintf("%02d:%02d", t.hour, t.minute);
}

std::string FormatAlertMail(int type, std::string_view text, std::string_view recipients,
                            std::string_view sender, const platform::LocalTime& t,
                            const AlertMailFormat& format) {
  const std::vector<std::string> addresses = SplitAddresses(recipients);
  if (addresses.empty()) return {};
  // Header lines go through SpoolText, which keeps CR and LF of a setting
  // from starting header lines of their own.
  SpoolText mail;
  mail.Line("To: " + std::string(recipients));
  for (const std::string& address : addresses) mail.Line(format.envelope_header + address);
  mail.Line("Date: " + FormatRfc822Date(t));
  mail.Line("From: " + std::string(sender));
  mail.Line(std::string("Subject:  TirzelSMS Alert - ") + AlertTypeName(type, format));
  std::string out = mail.str();
  out += "\r\n";
  out += WithCrLf(text);
  out += "\r\n";
  out += FormatLocalDate(t) + " @ " + FormatLocalTime(t) + "\r\n";
  return out;
}

void SendAlertEMail(int type, std::string_view text) {
  SendAlertEMail(type, text, AlertMailFormat{});
}

void SendAlertEMail(int type, std::string_view text, const AlertMailFormat& format) {
  const std::string recipients =
      GatewayIniString("GORVAN", "AlertEMailRecip", "", kAlertAddressMax + 1);
  if (recipients.empty()) return;
  if (const char* key = MailSwitch(type)) {
    if (!IsTrueSetting(GatewayIniString("GORVAN", key, "Yes", 100))) return;
  }
  std::string sender = GatewayIniString("GORVAN", "AlertEMailSender", "", kAlertAddressMax + 1);
  if (sender.empty()) sender = DefaultAlertSender();
  const std::string mail =
      FormatAlertMail(type, text, recipients, sender, platform::LocalNow(), format);
  if (mail.empty()) return;
  const std::string dir = platform::ProgramPath(kAlertMailDirectory);
  platform::EnsureDirectory(dir);
  CreateUniqueFile(dir, "RFC", mail);
}

void SetAlertMailer(AlertMailer mailer) {
  g_mailer.store(mailer);
}

void ReportServiceEvent(int type, std::string_view text) {
  SendProgramAlertMail(type, text);
  WriteEventLogEntry(type, text);
}

void ReportErrorOncePerDay(std::string_view marker, int type, std::string_view text) {
  ReportOncePerDay(platform::ProgramPath(SafeFileName(marker)), type, text);
}

void ReportQuotaErrorOncePerDay(std::string_view account, std::string_view text) {
  ReportOncePerDay(AccountDirectory(account, AccountDirCreate::kAll) + "QUOTA.ERR", kAlertWarning,
                   text);
}

unsigned CountQueuedMessages() {
  const std::atomic<bool>& stop = Gateway().stop;
  const std::string root = GetQueueDirectory();
  // Names and kinds from the directories themselves (no look at each file),
  // and the root read once for its files and its sub-directories.
  unsigned count = 0;
  std::vector<std::string> subs;
  for (const platform::DirEntry& e : platform::ListDirectoryNames(root, "*")) {
    if (e.is_directory) {
      subs.push_back(e.name);
    } else if (platform::WildcardMatch("*.REQ", e.name)) {
      ++count;
    }
  }
  for (const std::string& sub : subs) {
    if (stop.load()) break;
    for (const platform::DirEntry& e : platform::ListDirectoryNames(root + sub, "*.REQ")) {
      if (!e.is_directory) ++count;
    }
  }
  return count;
}

void CheckQueueSizeAlert(unsigned queued) {
  GatewayState& g = Gateway();
  // 0 or empty: no alert.
  const long limit =
      GatewayNumberSetting("GORVAN", "AlertEMailQueueSize",
                           NumberReading::Range(0, long{UINT32_MAX}), 0, "0 (no alert)");
  const int64_t now = platform::UnixSeconds(platform::Now());
  if (limit > 0 && queued > static_cast<unsigned long>(limit)) {
    const int64_t last = g.last_queue_alert.load();
    if (last == 0 || now - last > kQueueAlertRepeatSeconds) {
      g.last_queue_alert.store(now);
      const std::string text = StringPrintf(
          "Message Queue Size Alert:  %u messages are in the outbound SMS queue", queued);
      WriteDebugLog("ThreadScanAlerts", text);
      SendAlertEMail(kAlertWarning, text);
    }
  } else if (g.last_queue_alert.load() != 0) {
    g.last_queue_alert.store(0);
    const std::string text = StringPrintf(
        "Resolved:  Message Queue Size no longer exceeds threshold (%u messages in outbound SMS "
        "queue)",
        queued);
    WriteDebugLog("ThreadScanAlerts", text);
    SendAlertEMail(kAlertInformation, text);
  }
}

void ThreadScanAlerts(int /*unused*/) {
  // Started inside the thread frame (StartGatewayThread).
  GatewayState& g = Gateway();
  while (!g.stop.load()) {
    const unsigned queued = CountQueuedMessages();
    if (g.stop.load()) break;
    CheckQueueSizeAlert(queued);
    for (int i = 0; i < kScanPauses; ++i) {
      if (!platform::SleepFor(kScanPause, &g.stop)) break;
    }
  }
}

}  // namespace gw
