#include "relay/core/relay_logs.h"

#include "core/mms_content.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

constexpr const char* kInternalAccount = "internalsys";

DebugLogOptions RelayDebugLogOptions() {
  DebugLogOptions o;
  o.file_name = kRelayDebugLogName;
  o.tag = DebugLineTag::kThreadSlot;
  o.roll_at_first_line = true;
  o.date_from_modification_time = true;
  return o;
}

DailyTrafficLog& RelayTrafficLog() {
  static DailyTrafficLog log("PLENKO", [] { return Relay().settings.log_directory; });
  return log;
}

std::string TimePrefix(const platform::LocalTime& t) {
  return StringPrintf("%u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t.year),
                      static_cast<unsigned>(t.month), static_cast<unsigned>(t.day),
                      static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                      static_cast<unsigned>(t.second));
}

}  // namespace

DebugLog& RelayDebugLog() {
  static DebugLog log(RelayDebugLogOptions());
  return log;
}

void ConfigureRelayDebugLog(bool enabled, const std::string& directory, uint64_t max_size_bytes) {
  DebugLog& log = RelayDebugLog();
  log.SetDirectory(directory);
  log.SetMaxSizeBytes(max_size_bytes);
  log.SetEnabled(enabled);
}

int WriteDebugLogRelay(std::string_view name, std::string_view text) {
  return RelayDebugLog().Write(name, text);
}

void DumpPacketRelay(std::string_view name, std::span<const uint8_t> data, size_t total) {
  if (!RelayDebugLog().enabled()) return;
  WritePacketDump(data, total == std::string::npos ? data.size() : total,
                  [&](const std::string& line) { WriteDebugLogRelay(name, line); });
}

bool OpenDebugLogRelay() {
  return RelayDebugLog().Open();
}

void CloseDebugLogRelay() {
  RelayDebugLog().Close();
}

bool OpenTrafficLogRelay(bool echo) {
  RelayTrafficLog().SetEcho(echo);
  return RelayTrafficLog().Open();
}

void CloseTrafficLogRelay() {
  RelayTrafficLog().Close();
}

void WriteTrafficLineRelay(std::string_view line) {
  RelayTrafficLog().Append(line);
}

std::string FormatRelayLogLine(const platform::LocalTime& t, std::string_view type,
                               std::string_view f1, std::string_view f2, std::string_view f3,
                               std::string_view f4, std::string_view f5, uint32_t number) {
  std::string line = TimePrefix(t);
  for (std::string_view field : {type, f1, f2, f3, f4, f5}) {
    line.push_back(',');
    line += EscapeLineBreaks(field);
  }
  if (line.size() > kRelayTrafficFieldsMax) line.resize(kRelayTrafficFieldsMax);
  if (number != 0) line += StringPrintf(",%u", static_cast<unsigned>(number));
  line += "\r\n";
  return line;
}

void WriteRelayLog(std::string_view type, std::string_view f1, std::string_view f2,
                   std::string_view f3, std::string_view f4, std::string_view f5,
                   uint32_t number) {
  WriteTrafficLineRelay(FormatRelayLogLine(platform::LocalNow(), type, f1, f2, f3, f4, f5, number));
}

std::string FormatUserSmsLineRelay(const platform::LocalTime& t, std::string_view account,
                                   std::string_view f1, std::string_view f2, std::string_view f3,
                                   std::string_view f4, std::string_view f5,
                                   const RelaySmsDetails& details) {
  if (account.empty() || platform::EqualsNoCase(account, kInternalAccount)) return {};
  MessageDetails d;
  d.binary = details.binary;
  d.pid = details.pid;
  d.dcs = details.dcs;
  d.udh = details.udh;
  d.data = details.data;
  return FormatUserSmsLine(t, account, f1, f2, f3, f4, f5, d, false);
}

void WriteUserSmsLogRelay(std::string_view account, std::string_view f1, std::string_view f2,
                          std::string_view f3, std::string_view f4, std::string_view f5,
                          const RelaySmsDetails& details) {
  const platform::LocalTime now = platform::LocalNow();
  const std::string line = FormatUserSmsLineRelay(now, account, f1, f2, f3, f4, f5, details);
  if (line.empty()) return;
  const std::string path = AccountDirectory(account, AccountDirCreate::kAll) +
                           StringPrintf("SMS-%04d%02d%02d.LOG", now.year, now.month, now.day);
  if (std::optional<platform::ShareFile> file = OpenUserSmsLogFile(path)) file->Append(line);
}

uint16_t AdvanceMmsSmsCounter(uint16_t counter) {
  uint32_t next = uint32_t{counter} + 3;
  if (next >= 10000) next %= 10000;
  return static_cast<uint16_t>(next);
}

uint16_t MmsSmsCodeOf(uint16_t counter) {
  const unsigned d3 = counter / 1000 % 10;
  const unsigned d2 = counter / 100 % 10;
  const unsigned d1 = counter / 10 % 10;
  const unsigned d0 = counter % 10;
  return static_cast<uint16_t>(d0 * 1000 + d3 * 100 + d1 * 10 + d2);
}

uint16_t NextMmsSmsCode() {
  RelayState& r = Relay();
  std::lock_guard<std::mutex> lock(r.message_id_lock);
  if (!r.mms_sms_code_started) {
    r.mms_sms_code_started = true;
    r.mms_sms_counter =
        static_cast<uint16_t>(static_cast<uint64_t>(platform::UnixSeconds(platform::Now())));
  }
  r.mms_sms_counter = AdvanceMmsSmsCounter(r.mms_sms_counter);
  return MmsSmsCodeOf(r.mms_sms_counter);
}

}  // namespace gw
