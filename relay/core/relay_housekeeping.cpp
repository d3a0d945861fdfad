#include "relay/core/relay_housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/alerts.h"
#include "core/gateway_settings.h"
#include "core/housekeeping.h"
#include "core/http_message.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/message_status.h"
#include "relay/core/mms_sms_store.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

using std::chrono::minutes;

enum class Kind { kOther, kFile, kDirectory };

// What the name itself is; a symbolic link is neither file nor directory.
Kind KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::kOther;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  return Kind::kOther;
}

bool AllDigits(std::string_view name, size_t count) {
  return name.size() == count &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

// The sub-directories of dir whose names are count digits, in name order.
std::vector<std::string> DigitDirectories(const std::string& dir, size_t count) {
  std::vector<std::string> names;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (AllDigits(e.name, count) && KindOf(dir + e.name) == Kind::kDirectory) {
      names.push_back(e.name);
    }
  }
  return names;
}

// The status files of an hour directory.
std::vector<std::string> StatusFiles(const std::string& hour_dir) {
  std::vector<std::string> names;
  for (const platform::DirEntry& e : platform::ListDirectory(hour_dir, "*.INI")) {
    if (KindOf(hour_dir + e.name) == Kind::kFile) names.push_back(e.name);
  }
  return names;
}

// A count of days or minutes; beyond kMaxAgeMinutes it counts as that.
unsigned SettingOr(std::string_view key, unsigned def) {
  const long value = SettingNumber(RelayIniString("PLENKO", key, "", 32));
  if (value <= 0) return def;
  return static_cast<unsigned>(std::min<uint64_t>(static_cast<uint64_t>(value), kMaxAgeMinutes));
}

// An age or delay in minutes that a time can take without overflow.
minutes AgeMinutes(uint64_t count) {
  return minutes(static_cast<int64_t>(std::min(count, kMaxAgeMinutes)));
}

std::string Today() {
  const platform::LocalTime t = platform::LocalNow();
  return StringPrintf("%04d%02d%02d", t.year, t.month, t.day);
}

// A day of the store or the logs: month 0 counts as January; nullopt for a
// month beyond 12 (the name is then no date of ours).
std::optional<int64_t> AgeInDays(std::string_view digits, const platform::LocalTime& today) {
  auto number = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (digits[i] - '0');
    return v;
  };
  int month = number(4, 2);
  if (month == 0) month = 1;
  if (month > 12) return std::nullopt;
  return LogAgeDays(number(0, 4), month, number(6, 2), today);
}

void Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // a link goes as a link
}

// The file of the message's own name with one of the extensions, in any case.
std::optional<std::string> SiblingFile(const std::string& dir, std::string_view base,
                                       std::string_view extension) {
  std::optional<std::string> name =
      platform::FindNameNoCase(dir, std::string(base) + std::string(extension));
  if (!name) return std::nullopt;
  return dir + *name;
}

bool AllDelivered(const std::string& status_file) {
  for (const auto& [key, value] : platform::GetProfileSection(status_file, "Recipient Status")) {
    if (!platform::EqualsNoCase(value, "Delivered")) return false;
  }
  return true;
}

// When the message was stored: the creation time of its .MMS file, else
// that of the status file (which keeps it through every rewrite).
std::optional<platform::SystemTime> StoredTime(const std::string& hour_dir,
                                               const std::string& ini) {
  if (std::optional<std::string> mms =
          SiblingFile(hour_dir, ini.substr(0, ini.size() - 4), ".MMS")) {
    if (std::optional<platform::SystemTime> t = platform::GetFileCreationTime(*mms)) return t;
  }
  return platform::GetFileCreationTime(hour_dir + ini);
}

bool IsScanned(const std::string& status_file) {
  return IsTrueSetting(platform::GetProfileString(status_file, "UndeliveredScan", "Scanned", ""));
}

// [Retry] LastRetry: digits taken 4, 2, 2, 2, 2, 2 at a time.
std::optional<platform::SystemTime> ParseLastRetry(std::string_view text) {
  int parts[6] = {0, 0, 0, 0, 0, 0};
  static constexpr size_t kWidths[6] = {4, 2, 2, 2, 2, 2};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    for (size_t n = 0; n < kWidths[i] && pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
         ++n, ++pos) {
      parts[i] = parts[i] * 10 + (text[pos] - '0');
    }
  }
  if (parts[0] < 1970 || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) {
    return std::nullopt;
  }
  platform::LocalTime t;
  t.year = parts[0];
  t.month = parts[1];
  t.day = parts[2];
  t.hour = parts[3];
  t.minute = parts[4];
  t.second = parts[5];
  return platform::FromLocalTime(t);
}

bool IsHexText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool IsVaspAccount(std::string_view account) {
  return account.size() >= 5 && platform::EqualsNoCase(account.substr(0, 5), "VASP:");
}

// Queues the notification push for the recipient again, as one message or in
// segments; segments take a reference that none of the recipient's queued
// segments uses (the push's transaction byte follows it). The reference
// used, or nullopt when nothing was queued.
std::optional<uint8_t> QueueNotification(std::string_view recipient, std::string_view given_pdu,
                                         uint8_t reference, std::string_view account) {
  std::string pdu(given_pdu);
  const RelaySettings& settings = Relay().settings;
  const std::string dir = settings.separate_user_queues && IsVaspAccount(account)
                              ? GetQueueDirectory(account)
                              : GetQueueDirectory();
  auto content = [&](std::string_view data, const std::string& udh) {
    SpoolText t;
    t.Section("SMS")
        .Key("SubmitUser", "internalsys-plenko")
        .Key("PhoneNumber", recipient)
        .Key("Data", data)
        .Key("UDH", udh)
        .Key("pid", "00")
        .Key("dcs", StringPrintf("%02X", settings.binary_dcs))
        .Key("Binary", "1");
    return t.str();
  };
  if (settings.send_long_messages_as_is || pdu.size() <= kNotifySingleHexMax) {
    if (!CreateUniqueFile(dir, "req", content(pdu, "0605040B8423F0"))) return std::nullopt;
    return reference;
  }
  const std::optional<uint8_t> free = FreeSegmentReferenceRelay(dir, recipient, reference);
  if (!free) return std::nullopt;
  if (*free != reference && pdu.size() >= 2) pdu.replace(0, 2, StringPrintf("%02X", *free));
  reference = *free;
  const size_t count = (pdu.size() + kNotifySegmentHex - 1) / kNotifySegmentHex;
  std::vector<std::string> contents;
  for (size_t i = 1; i <= count; ++i) {
    const std::string udh =
        StringPrintf("0B05040B8423F00003%02X%02X%02X", reference,
                     static_cast<unsigned>(count & 0xFF), static_cast<unsigned>(i & 0xFF));
    contents.push_back(content(pdu.substr((i - 1) * kNotifySegmentHex, kNotifySegmentHex), udh));
  }
  // All of them named, or none.
  const std::vector<std::optional<std::string>> paths =
      CreateSegmentQueueFiles(dir, recipient, reference, contents);
  QueueFileCommitBatch::AfterNaming([dir, number = std::string(recipient), reference] {
    ReleaseSegmentReferenceRelay(dir, number, reference);
  });
  if (std::any_of(paths.begin(), paths.end(), [](const auto& p) { return !p; })) {
    return std::nullopt;
  }
  return reference;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (KindOf(path) != Kind::kFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    if (data.size() + static_cast<size_t>(in.gcount()) > kMaxHttpMessageSize) return std::nullopt;
    data.append(block, static_cast<size_t>(in.gcount()));
  }
  return data;
}

// A route name that names one directory of VASPOUT.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

uint64_t NotifyRetryDelayMinutes(const NotifyRetrySettings& s, unsigned retries_done) {
  uint64_t delay = s.delay == 0 ? kDefaultNotifyRetryDelay : s.delay;
  for (const uint64_t factor :
       {uint64_t{s.multiplier == 0 ? 1u : s.multiplier}, uint64_t{retries_done} + 1}) {
    delay = delay > kMaxAgeMinutes / factor ? kMaxAgeMinutes : delay * factor;
  }
  delay = std::min(delay, kMaxAgeMinutes);
  return s.max_delay != 0 ? std::min<uint64_t>(delay, s.max_delay) : delay;
}

void PurgeOldMessageDataIn(const std::string& data_dir, unsigned retain_days) {
  const std::string dir = WithSlash(data_dir);
  const platform::LocalTime today = platform::LocalNow();
  for (const std::string& name : DigitDirectories(dir, 8)) {
    std::optional<int64_t> age = AgeInDays(name, today);
    if (age && *age > static_cast<int64_t>(retain_days)) Remove(dir + name);
  }
}

void PurgeOldMessageData() {
  PurgeOldMessageDataIn(GetRelayDataDirectory(),
                        SettingOr("DataRetainDays", kDefaultDataRetainDays));
}

void PurgeOldLogs() {
  static constexpr std::string_view kPrefixes[] = {"PLENKO-"};
  std::string dir = Relay().settings.log_directory;
  if (dir.empty()) dir = ProgramDirectory();
  DeleteOldDatedLogs(dir, SettingOr("LogRetainDays", kDefaultRelayLogRetainDays), "PLENKO-*.LOG",
                     kPrefixes);
}

unsigned MmsSmsRetainDays() {
  return SettingOr("DataRetainDays", kDefaultMmsSmsRetainDays);
}

void PurgeOldMmsSmsData() {
  const unsigned days = MmsSmsRetainDays();
  const platform::SystemTime limit = platform::Now() - AgeMinutes(uint64_t{days} * 1440);
  const std::string dir = WithSlash(GetMmsSmsDataDirectory());
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (e.name.find('.') != std::string::npos || KindOf(dir + e.name) != Kind::kDirectory) continue;
    // A directory a delivery is filling is left for the next pass, however
    // empty (relay/core/mms_sms_store.h).
    DeleteFilesOlderThan(dir + e.name, "*", limit,
                         [](const std::string& empty) { RemoveMmsSmsDirectoryUnlessInUse(empty); });
  }
}

void ExpireDynamicLinksIn(const std::string& data_dir, unsigned expire_minutes,
                          const std::atomic<bool>& stop) {
  if (expire_minutes == 0) return;
  const std::string dir = WithSlash(data_dir);
  const platform::SystemTime now = platform::Now();
  const std::string today = Today();
  for (const std::string& date : DigitDirectories(dir, 8)) {
    const std::string date_dir = dir + date + "/";
    for (const std::string& hour : DigitDirectories(date_dir, 2)) {
      const std::string hour_dir = date_dir + hour + "/";
      for (const std::string& ini : StatusFiles(hour_dir)) {
        if (stop.load()) return;
        const std::string status = hour_dir + ini;
        std::optional<platform::SystemTime> written = platform::GetFileModificationTime(status);
        if (!written || *written + AgeMinutes(expire_minutes) >= now) continue;
        if (!AllDelivered(status)) continue;
        const std::string base = ini.substr(0, ini.size() - 4);
        WriteDebugLogRelay("ExpireDynamicLinks",
                           "Expiring dynamic link for message " + hour_dir + base);
        bool left = false;
        if (std::optional<std::string> parts = platform::FindNameNoCase(hour_dir, base)) {
          const std::string part_dir = hour_dir + *parts;
          Remove(part_dir);
          std::error_code ec;
          if (std::filesystem::symlink_status(part_dir, ec).type() !=
              std::filesystem::file_type::not_found) {
            left = true;
          }
        }
        for (std::string_view ext : {".wml", ".mms", ".hdr"}) {
          if (std::optional<std::string> file = SiblingFile(hour_dir, base, ext)) {
            if (!platform::DeleteFileShared(*file)) left = true;
          }
        }
        if (!left && platform::DeleteFileShared(status)) {
          // The lock file that the settings writer keeps beside it.
          ::unlink((status + ".lock").c_str());
        }
      }
      if (date != today) ::rmdir(hour_dir.c_str());  // only when empty
    }
    if (date != today) ::rmdir(date_dir.c_str());
  }
}

void ExpireDynamicLinks() {
  ExpireDynamicLinksIn(GetRelayDataDirectory(), SettingOr("ExpireDynamicLinks", 0), Relay().stop);
}

void RetryMMSNotificationsIn(const std::string& data_dir, const NotifyRetrySettings& settings,
                             const std::atomic<bool>& stop) {
  if (settings.attempts == 0) return;
  const std::string dir = WithSlash(data_dir);
  const platform::SystemTime now = platform::Now();
  const platform::LocalTime start = platform::ToLocalTime(now);
  const std::string start_text = StringPrintf("%04d%02d%02d%02d%02d%02d", start.year, start.month,
                                              start.day, start.hour, start.minute, start.second);
  for (const std::string& date : DigitDirectories(dir, 8)) {
    const std::string date_dir = dir + date + "/";
    for (const std::string& hour : DigitDirectories(date_dir, 2)) {
      const std::string hour_dir = date_dir + hour + "/";
      for (const std::string& ini : StatusFiles(hour_dir)) {
        if (stop.load()) return;
        const std::string status = hour_dir + ini;
        if (IsScanned(status)) continue;
        std::optional<platform::SystemTime> last =
            ParseLastRetry(platform::GetProfileString(status, "Retry", "LastRetry", "", 32));
        if (!last) last = StoredTime(hour_dir, ini);
        if (!last) continue;
        const long count =
            SettingNumber(platform::GetProfileString(status, "Retry", "RetryCount", "", 32));
        const unsigned done = count < 0 ? 0u : static_cast<unsigned>(count);
        if (done >= settings.attempts) continue;
        if (*last + AgeMinutes(NotifyRetryDelayMinutes(settings, done)) >= now) continue;
        bool pending = false;
        for (const auto& [recipient, value] :
             platform::GetProfileSection(status, "Recipient Status")) {
          if (platform::EqualsNoCase(value, "Delivered")) continue;
          pending = true;
          const std::string pdu =
              platform::GetProfileString(status, "NotifyPDU", recipient, "", kNotifyPduMax + 1);
          if (!IsHexText(pdu)) continue;
          const long id =
              SettingNumber(platform::GetProfileString(status, "NotifyID", recipient, "", 32));
          const std::string account =
              platform::GetProfileString(status, "NotifySubmitUser", recipient, "", 251);
          QueueNotification(recipient, pdu, static_cast<uint8_t>(id & 0xFF), account);
        }
        if (pending) {
          WriteMessageStatusValue(status, "Retry", "LastRetry", std::string_view(start_text));
          WriteMessageStatusValue(status, "Retry", "RetryCount",
                                  std::string_view(StringPrintf("%u", done + 1)));
        } else {
          WriteMessageStatusValue(status, "UndeliveredScan", "Scanned", std::string_view("Yes"));
        }
      }
    }
  }
}

void QueueHeldNotifications() {
  const std::string dir = ProgramDirectory() + kHeldNotificationsDirectory + "/";
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.HLD")) {
    if (e.is_directory || RelayStopping()) continue;
    const std::string path = dir + e.name;
    std::optional<platform::ShareFile> claim = platform::ShareFile::OpenClaim(path);
    if (!claim) continue;
    const std::string store_path = platform::GetProfileString(path, "Notify", "StorePath", "", 64);
    const std::string number = platform::GetProfileString(path, "Notify", "PhoneNumber", "", 64);
    const std::optional<std::string> status = MessageStatusPath(store_path);
    const std::string pdu =
        status ? platform::GetProfileString(*status, "NotifyPDU", number, "", kNotifyPduMax + 1)
               : std::string();
    if (number.empty() || !IsHexText(pdu)) {
      claim->DeleteAndClose();  // nothing left to send
      continue;
    }
    const long id = SettingNumber(platform::GetProfileString(*status, "NotifyID", number, "", 32));
    const std::optional<uint8_t> used =
        QueueNotification(number, pdu, static_cast<uint8_t>(id & 0xFF),
                          platform::GetProfileString(*status, "NotifySubmitUser", number, "", 251));
    if (!used) continue;  // still no free name: the next pass tries again
    WriteMessageStatusValue(*status, "NotifyID", number,
                            std::string_view(StringPrintf("%u", *used)));
    WriteDebugLogRelay("RetryMMSNotifications",
                       "Held notification for " + number + " of " + store_path + " queued");
    claim->DeleteAndClose();
  }
}

void RetryMMSNotifications() {
  QueueHeldNotifications();
  NotifyRetrySettings s;
  s.attempts = SettingOr("NotifyRetryAttempts", 0);
  s.delay = SettingOr("NotifyRetryDelay", kDefaultNotifyRetryDelay);
  s.multiplier = SettingOr("NotifyRetryDelayMultiplier", 1);
  s.max_delay = SettingOr("NotifyRetryDelayMax", 0);
  RetryMMSNotificationsIn(GetRelayDataDirectory(), s, Relay().stop);
}

void ConvertUndeliveredMessagesIn(const std::string& data_dir, std::string_view route,
                                  unsigned timeout_minutes, const std::atomic<bool>& stop) {
  constexpr const char* kLog = "ConvertUndeliveredMessagesToSMS";
  if (!IsPlainName(route)) return;
  const std::string vasp_ini = ProgramDirectory() + "VASPOUT/" + std::string(route) + "/VASP.INI";
  if (!platform::EqualsNoCase(platform::GetProfileString(vasp_ini, "VASP", "Protocol", "", 32),
                              "SMS")) {
    return;
  }
  if (timeout_minutes == 0) timeout_minutes = kDefaultUndeliverableTimeout;
  const RelayDeliveryServices& services = DeliveryServices();
  const std::string dir = WithSlash(data_dir);
  const platform::SystemTime now = platform::Now();
  for (const std::string& date : DigitDirectories(dir, 8)) {
    const std::string date_dir = dir + date + "/";
    for (const std::string& hour : DigitDirectories(date_dir, 2)) {
      const std::string hour_dir = date_dir + hour + "/";
      for (const std::string& ini : StatusFiles(hour_dir)) {
        if (stop.load()) return;
        const std::string status = hour_dir + ini;
        std::optional<platform::SystemTime> created = StoredTime(hour_dir, ini);
        if (!created || *created + AgeMinutes(timeout_minutes) >= now || IsScanned(status))
          continue;
        const std::string sender = platform::GetProfileString(status, "Message", "Sender", "", 151);
        std::string original =
            platform::GetProfileString(status, "Message", "OriginalMessageID", "", 151);
        if (original.empty()) original = StringPrintf("%08X", NextMessageIdRelay());
        const std::string base = ini.substr(0, ini.size() - 4);
        bool pending = false;  // a conversion to be tried again
        for (const auto& [recipient, value] :
             platform::GetProfileSection(status, "Recipient Status")) {
          if (platform::EqualsNoCase(value, "Delivered")) continue;
          // A conversion handed over is not made again; one that was not
          // is tried again on the next runs, until its tries are spent.
          const std::string done =
              platform::GetProfileString(status, kSmsConversionSection, recipient, "", 20);
          if (platform::EqualsNoCase(done, "Converted")) continue;
          const unsigned tries = static_cast<unsigned>(std::strtoul(done.c_str(), nullptr, 10));
          if (tries >= kSmsConversionAttempts) continue;
          std::optional<std::string> stored = SiblingFile(hour_dir, base, ".MMS");
          std::optional<std::string> pdu = stored ? ReadWholeFile(*stored) : std::nullopt;
          if (!pdu) continue;
          StoreMessageName name = NextStoreMessageName();
          RelayDeliveryServices::Delivery d;
          d.recipient = recipient + "/TYPE=SMS::" + std::string(route);
          d.account = "internalsys-resend";
          d.sender = sender;
          d.message_id = name.number;
          d.message_path = std::move(name.path);
          d.original_message_id = original;
          d.pdu = *pdu;
          d.submitter = platform::GetProfileString(status, "Message", "SubmitUser", "", 151);
          WriteDebugLogRelay(kLog, date + "/" + hour + "/" + ini + " - " + recipient);
          std::string failure;
          if (services.deliver && services.deliver(d, &failure)) {
            WriteMessageStatusValue(status, kSmsConversionSection, recipient,
                                    std::string_view("Converted"));
            continue;
          }
          // A try that the stop ended is not spent: the next run makes it.
          if (stop.load()) return;
          const std::string count = std::to_string(tries + 1);
          WriteMessageStatusValue(status, kSmsConversionSection, recipient,
                                  std::string_view(count));
          if (tries + 1 < kSmsConversionAttempts) {
            WriteDebugLogRelay(kLog, StringPrintf("SMS for %s not handed over (try %u of %u)",
                                                  recipient.c_str(), tries + 1,
                                                  kSmsConversionAttempts));
            pending = true;
          } else {
            // The recipient stays without its message: the operator is told.
            const std::string text = StringPrintf(
                "SMS with a link to %s/%s/%s for %s not handed to the SMS gateway after %u "
                "tries; given up%s%s",
                date.c_str(), hour.c_str(), base.c_str(), recipient.c_str(), kSmsConversionAttempts,
                failure.empty() ? "" : ": ", failure.c_str());
            WriteDebugLogRelay(kLog, text);
            ReportServiceEvent(kAlertWarning, text);
          }
        }
        if (pending) continue;
        WriteMessageStatusValue(status, "UndeliveredScan", "Scanned", std::string_view("Yes"));
      }
    }
  }
}

void ConvertUndeliveredMessagesToSMS() {
  const std::string route = RelayIniString("PLENKO", "UndeliverableRouteToSMS", "", 251);
  if (route.empty()) return;
  ConvertUndeliveredMessagesIn(
      GetRelayDataDirectory(), route,
      SettingOr("UndeliverableRouteToSMSTimeout", kDefaultUndeliverableTimeout), Relay().stop);
}

}  // namespace gw
