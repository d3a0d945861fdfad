#include "relay/delivery/ip_notify.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "core/file_lines.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

constexpr const char* kThreadName = "ThreadProcessIPNotifyQ";

bool KeyValue(std::string_view line, std::string_view key, size_t max, std::string& out) {
  if (line.size() < key.size() || !platform::EqualsNoCase(line.substr(0, key.size()), key)) {
    return false;
  }
  out.assign(SkipSpaces(line.substr(key.size())).substr(0, max));
  return true;
}

uint32_t DecimalValue(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
  }
  return static_cast<uint32_t>(n);
}

platform::SystemTime PlusMinutes(const platform::LocalTime& t, uint32_t minutes) {
  // A damaged time outside what the clock holds counts as long past.
  if (t.year < 1970 || t.year > 2200) return platform::SystemTime{} + std::chrono::minutes(minutes);
  return platform::FromLocalTime(t) + std::chrono::minutes(minutes);
}

// Cuts the file where its retry lines begin and writes them anew.
bool RecordAttempt(platform::ShareFile& file, const IpNotifyFileState& entry) {
  const platform::LocalTime now = platform::LocalNow();
  const platform::LocalTime first = entry.retry_count == 0 ? now : entry.first_attempt_time;
  std::string lines = entry.needs_line_end ? "\r\n" : "";
  lines += StringPrintf("RetryCount=%u\r\n", entry.retry_count + 1);
  lines += "LastRetryTime=" + FormatTimestamp(now) + "\r\n";
  lines += "FirstAttemptTime=" + FormatTimestamp(first) + "\r\n";
  return file.Truncate(entry.retry_offset) && file.Seek(static_cast<int64_t>(entry.retry_offset)) &&
         file.Write(lines);
}

IpNotifyOutcome HandleIpNotifyFile(platform::ShareFile& file, const IpNotifyTransport& transport) {
  const IpNotifyFileState entry = ReadIpNotifyFile(file.fd());
  const uint32_t n = entry.retry_count;
  if (n != 0 && !IsRetryDue(n, entry.last_retry_time)) return IpNotifyOutcome::kNotDue;

  bool give_up = false;
  if (!entry.message_id.empty()) {
    give_up = IsRecipientNotPending(entry.original_recipient, entry.message_id);
  } else if (n != 0) {
    give_up = true;  // a push without a message is sent once
  }
  if (!give_up && n != 0 && entry.first_attempt_time.year > 2000 &&
      platform::Now() > PlusMinutes(entry.first_attempt_time, kIpNotifyGiveUpMinutes)) {
    give_up = true;
  }
  if (give_up) {
    file.Truncate(0);
    if (!file.DeleteAndClose()) file.Close();
    return IpNotifyOutcome::kGivenUp;
  }

  std::string address;
  if (FindIPNotifyAddress(entry.phone_number, &address)) {
    SendIpNotifyDatagram(address, IpNotifyHexToBytes(entry.push_data), transport);
  }
  if (!RecordAttempt(file, entry)) {
    WriteDebugLogRelay(kThreadName, StringPrintf("Error %d recording the attempt", errno));
  }
  return IpNotifyOutcome::kSent;
}

}  // namespace

IpNotifyFileState ReadIpNotifyFile(int fd) {
  IpNotifyFileState e;
  SeekFile(fd, 0, SEEK_SET);
  std::string line;
  std::string value;
  bool retry_line_found = false;
  uint64_t line_start = 0;
  uint64_t end_of_lines = 0;
  while (true) {
    line_start = SeekFile(fd, 0, SEEK_CUR);
    if (!ReadFileLine(fd, line, kMaxLineRead + 1) || line.empty()) break;
    end_of_lines = SeekFile(fd, 0, SEEK_CUR);
    if (KeyValue(line, "PhoneNumber=", kIpNotifyValueMax, e.phone_number) ||
        KeyValue(line, "PushData=", kIpNotifyPushDataMax, e.push_data) ||
        KeyValue(line, "MessageID=", kIpNotifyValueMax, e.message_id) ||
        KeyValue(line, "OriginalRecipient=", kIpNotifyValueMax, e.original_recipient)) {
      continue;
    }
    if (KeyValue(line, "RetryCount=", kIpNotifyValueMax, value)) {
      e.retry_count = DecimalValue(value);
      if (!retry_line_found) {
        retry_line_found = true;
        e.retry_offset = line_start;
      }
    } else if (KeyValue(line, "LastRetryTime=", kIpNotifyValueMax, value)) {
      e.last_retry_time = ParseTimestamp(value);
    } else if (KeyValue(line, "FirstAttemptTime=", kIpNotifyValueMax, value)) {
      e.first_attempt_time = ParseTimestamp(value);
    }
  }
  if (!retry_line_found) {
    // Appended after the last line read: lines after an empty line would
    // never be read back. A last line without its line end gets one first.
    e.retry_offset = end_of_lines;
    if (end_of_lines > 0) {
      char last = 0;
      if (::pread(fd, &last, 1, static_cast<off_t>(end_of_lines - 1)) == 1) {
        e.needs_line_end = last != '\n' && last != '\r';
      }
    }
  }
  return e;
}

bool IsRetryDue(uint32_t count, const platform::LocalTime& last) {
  if (count == 0 || last.year == 0) return true;
  return platform::Now() >= PlusMinutes(last, std::min(count, kIpNotifyMaxPauseMinutes));
}

bool IsRecipientNotPending(std::string_view recipient, std::string_view message_path) {
  const std::optional<std::string> status = MessageStatusPath(message_path);
  if (!status) return true;
  const std::string value =
      platform::GetProfileString(*status, "Recipient Status", MessageStatusKey(recipient), "");
  return !platform::EqualsNoCase(value, "Pending");
}

std::vector<uint8_t> IpNotifyHexToBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  size_t i = 0;
  while (out.size() < kIpNotifyDatagramMax && i < hex.size() && is_hex(hex[i])) {
    if (i + 1 < hex.size() && is_hex(hex[i + 1])) {
      out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
      i += 2;
    } else {
      out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i])));
      break;
    }
  }
  return out;
}

bool SendIpNotifyDatagram(std::string_view address, const std::vector<uint8_t>& octets,
                          const IpNotifyTransport& transport) {
  const std::optional<uint32_t> to_address = platform::ParseIPv4(address);
  if (!to_address) return false;
  platform::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  if (transport.source_port != 0) {
    // The gateway pushes from the same port.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(transport.source_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(transport.destination_port);
  to.sin_addr.s_addr = *to_address;
  ::sendto(s.fd(), octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  return true;
}

std::vector<std::pair<std::string, IpNotifyOutcome>> ProcessIpNotifyQueue(
    const std::string& directory, const IpNotifyTransport& transport,
    const std::atomic<bool>& stop) {
  std::vector<std::pair<std::string, IpNotifyOutcome>> outcomes;
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "*.IPN")) {
    if (stop.load()) break;
    if (entry.is_directory) continue;
    std::optional<platform::ShareFile> file =
        platform::ShareFile::OpenClaim(directory + entry.name);
    if (!file) {
      outcomes.emplace_back(entry.name, IpNotifyOutcome::kSkipped);
      continue;
    }
    outcomes.emplace_back(entry.name, HandleIpNotifyFile(*file, transport));
  }
  return outcomes;
}

void ThreadProcessIPNotifyQ() {
  WriteDebugLogRelay(kThreadName, "Thread started");
  const std::string directory = ProgramDirectory() + kIpNotifyDirectory + "/";
  while (!RelayStopping()) {
    ProcessIpNotifyQueue(directory, IpNotifyTransport{}, Relay().stop);
    platform::SleepFor(platform::Millis(kIpNotifyPollMs), &Relay().stop);
  }
  WriteDebugLogRelay(kThreadName, "Thread ended");
}

}  // namespace gw
