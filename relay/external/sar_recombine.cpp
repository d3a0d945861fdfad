#include "relay/external/sar_recombine.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/account_directory.h"
#include "core/file_lines.h"
#include "core/gateway_settings.h"
#include "core/gsm7.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

constexpr const char* kLogName = "RecombineSARMessages";
constexpr const char* kThreadName = "ThreadRecombineSARMessages";
constexpr const char* kMmsContentType = "application/vnd.wap.mms-message";

// Limits of the values read from a segment.
constexpr size_t kSenderMax = 149;
constexpr size_t kUdhRenameMax = 499;
constexpr size_t kUdhJoinMax = 1023;
constexpr size_t kDataMax = 8191;
constexpr size_t kModemNameMax = 249;
constexpr size_t kPhoneNumberMax = 499;
constexpr size_t kReceiptIdMax = 149;
constexpr size_t kPushCheckMax = 1023;
// Largest segment file read.
constexpr size_t kSegmentFileMax = 256 * 1024;
// Most segments of one set (the count is one octet of the UDH).
constexpr uint32_t kMaxSegmentCount = 255;
// UDH octets used of the first valid segment.
constexpr size_t kFirstUdhOctetsMax = 99;

// Flags of the receipt keys.
constexpr uint32_t kReceiptRequested = 0x02;
constexpr uint32_t kIsReceipt = 0x04;
constexpr uint32_t kReceiptDeliveredBit = 0x08;
constexpr uint32_t kReceiptIntransitBit = 0x10;
constexpr uint32_t kReceiptFailedBit = 0x20;
constexpr uint32_t kNonDelReceiptRequested = 0x40;

// Mailboxes share these locks by a hash of their names.
constexpr size_t kMailboxLockStripes = 64;

std::function<void(RecombinePoint)>& Hook() {
  static std::function<void(RecombinePoint)> hook;
  return hook;
}

void AtPoint(RecombinePoint point) {
  if (Hook()) Hook()(point);
}

void Log(std::string_view text) {
  WriteDebugLogRelay(kLogName, text);
}

// The value of "key=" at the start of a line of the [SMS] section (the whole
// text when it has none), up to the next line beginning '['; cut to max.
std::optional<std::string> SmsKey(std::string_view text, std::string_view key, size_t max) {
  size_t pos = 0;
  // The section begins behind its "[SMS]" line; a file without one is read
  // from its start.
  for (size_t p = 0; p < text.size();) {
    size_t end = text.find('\n', p);
    if (end == std::string_view::npos) end = text.size();
    if (platform::EqualsNoCase(text.substr(p, std::min<size_t>(5, end - p)), "[SMS]")) {
      pos = end + 1;
      break;
    }
    p = end + 1;
  }
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') break;
    if (line.size() > key.size() && line[key.size()] == '=' &&
        platform::EqualsNoCase(line.substr(0, key.size()), key)) {
      return std::string(line.substr(key.size() + 1, max));
    }
  }
  return std::nullopt;
}

std::string SmsValue(std::string_view text, std::string_view key, size_t max) {
  return SmsKey(text, key, max).value_or("");
}

bool SmsFlag(std::string_view text, std::string_view key) {
  return IsTrueSetting(SmsValue(text, key, 99));
}

std::optional<platform::SystemTime> ModifiedTime(const std::string& path) {
  return platform::GetFileModificationTime(path);
}

// The values of a joined message taken from its first valid segment.
struct SegmentHeader {
  std::string phone_number;
  std::string modem_name;
  std::string receipt_message_id;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  uint32_t flags = 0;
};

SegmentHeader ReadHeader(std::string_view text) {
  SegmentHeader h;
  h.phone_number = SmsValue(text, "PhoneNumber", kPhoneNumberMax);
  h.modem_name = SmsValue(text, "ModemName", kModemNameMax);
  h.binary = SmsFlag(text, "binary");
  h.pid = static_cast<uint8_t>(ParseHexNumber(SmsValue(text, "pid", 99)));
  h.dcs = static_cast<uint8_t>(ParseHexNumber(SmsValue(text, "dcs", 99)));
  if (SmsFlag(text, "ReceiptRequested")) h.flags |= kReceiptRequested;
  if (SmsFlag(text, "ReceiptIntransit")) h.flags |= kIsReceipt | kReceiptIntransitBit;
  if (SmsFlag(text, "ReceiptFailed")) h.flags |= kIsReceipt | kReceiptFailedBit;
  if (SmsFlag(text, "ReceiptDelivered")) h.flags |= kIsReceipt | kReceiptDeliveredBit;
  if (SmsFlag(text, "NonDelReceiptRequested")) h.flags |= kNonDelReceiptRequested;
  h.receipt_message_id = SmsValue(text, "ReceiptMessageId", kReceiptIdMax);
  return h;
}

// The fields of a segment file name
// "SAR-<sender>-<receiver>-<8|16>-<reference>-<count>-<number>.REQ", or of
// the earlier form "SAR-<sender>-<reference>-<count>-<number>.REQ" (legacy),
// whose last three fields are read from the right, so a sender holding '-'
// keeps all of it.
struct SegmentName {
  bool legacy = false;
  SegmentPartKey key;  // of the earlier form, sender, reference and count
  uint32_t number = 0;
};

std::optional<SegmentName> ParseSegmentName(std::string_view name) {
  if (name.size() < 4 || !platform::EqualsNoCase(name.substr(0, 4), "SAR-")) return std::nullopt;
  std::string_view rest = name.substr(4);
  const size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos) rest = rest.substr(0, dot);
  SegmentName n;
  if (ParseSegmentPartStem(rest, n.key, n.number)) return n;
  n = SegmentName{};
  n.legacy = true;
  std::string_view fields[3];
  for (int i = 2; i >= 0; --i) {
    const size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    fields[i] = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  n.key.sender = std::string(rest);
  n.key.reference = ParseHexNumber(fields[0]);
  n.key.count = static_cast<uint32_t>(std::strtoul(std::string(fields[1]).c_str(), nullptr, 10));
  n.number = static_cast<uint32_t>(std::strtoul(std::string(fields[2]).c_str(), nullptr, 10));
  return n;
}

// The name of segment number of the set name belongs to, in name's form.
std::string SegmentFileName(const SegmentName& name, uint32_t number) {
  if (name.legacy) {
    return "SAR-" + SafeFileName(name.key.sender) +
           StringPrintf("-%X-%u-%u.REQ", name.key.reference, name.key.count, number);
  }
  return "SAR-" + SegmentPartStem(name.key, number) + ".REQ";
}

// The name of a received segment: its key read from what it holds.
std::string ReceivedSegmentFileName(std::string_view text, const std::string& sender,
                                    const UdhInfo& info) {
  const SegmentPartKey key =
      MakeSegmentPartKey(sender, SmsValue(text, "PhoneNumber", kPhoneNumberMax),
                         SmsValue(text, "ModemName", kModemNameMax), info);
  return "SAR-" + SegmentPartStem(key, info.part) + ".REQ";
}

// A segment file that may be a placeholder of a missing segment (empty).
struct Segment {
  std::string path;
  std::optional<platform::ShareFile> file;
  std::string text;
};

// Renames new received segments of the mailbox to their SAR- names.
void RenameReceivedSegments(const std::string& dir, const std::vector<platform::DirEntry>& files,
                            platform::SystemTime old_scan) {
  for (const platform::DirEntry& e : files) {
    if (e.is_directory || e.modified < old_scan) continue;
    if (e.name.size() >= 4 && platform::EqualsNoCase(e.name.substr(0, 4), "SAR-")) continue;
    Log(StringPrintf("Processing %s", e.name.c_str()));
    const std::string path = dir + e.name;
    auto file = platform::ShareFile::OpenClaim(path);
    if (!file) continue;
    const std::optional<std::string> text = file->ReadWhole(kSegmentFileMax);
    if (!text) continue;
    const std::string sender = SmsValue(*text, "Sender", kSenderMax);
    const std::string udh = SmsValue(*text, "UDH", kUdhRenameMax);
    if (sender.empty() || udh.empty()) continue;
    const UdhInfo info = ParseUdh(udh);
    if (!info.concatenated) continue;
    Log(StringPrintf("SAR Segment Reference = %X, Count = %u, Current = %u", info.reference,
                     info.count, info.part));
    // A segment whose number cannot belong to its set (count or number 0, a
    // number beyond the count) would never be joined, and its SAR- name
    // keeps it out of the mailbox listing: it stays a message of its own.
    if (info.count == 0 || info.part == 0 || info.part > info.count) continue;
    const std::string target = dir + ReceivedSegmentFileName(*text, sender, info);
    auto out =
        platform::ShareFile::Open(target, platform::FileAccess::kReadWrite, platform::kShareRead,
                                  platform::FileDisposition::kCreateAlways);
    if (!out || !out->Write(*text)) continue;
    out->Close();
    file->DeleteAndClose();
  }
}

// Gives a segment stored under the earlier name the name of today, read from
// what it holds, so that it joins the segments of its message that arrive
// since; where a segment of that name came since (sent again), the earlier
// one goes. An empty one (a stand-in for a segment that never came, left by
// a pass that did not join its set) goes too: its set makes it anew. One
// that does not hold the segment its name says keeps its name and is joined
// by it.
void RenameEarlierSegment(const std::string& dir, const std::string& file_name) {
  auto file = platform::ShareFile::OpenClaim(dir + file_name);
  if (!file) return;
  const std::optional<std::string> text = file->ReadWhole(kSegmentFileMax);
  if (!text) return;
  if (text->empty()) {
    if (file->DeleteAndClose()) Log("Deleted empty " + file_name);
    return;
  }
  const std::string sender = SmsValue(*text, "Sender", kSenderMax);
  const UdhInfo info = ParseUdh(SmsValue(*text, "UDH", kUdhRenameMax));
  if (sender.empty() || !info.concatenated) return;
  SegmentName earlier;
  earlier.legacy = true;
  earlier.key.sender = sender;
  earlier.key.reference = info.reference;
  earlier.key.count = info.count;
  if (!platform::EqualsNoCase(SegmentFileName(earlier, info.part), file_name)) return;
  const std::string target = ReceivedSegmentFileName(*text, sender, info);
  if (file->RenameTo(dir + target)) {
    Log(StringPrintf("Renamed %s to %s", file_name.c_str(), target.c_str()));
  } else if (errno == EEXIST && file->DeleteAndClose()) {
    Log(StringPrintf("Deleted %s, replaced by %s", file_name.c_str(), target.c_str()));
  }
}

// Whether hexadecimal push data announces an MMS; logs what it found.
bool IsMmsPush(std::string_view data_hex) {
  bool not_push = false;
  const std::string type = WapPushContentType(data_hex.substr(0, kPushCheckMax), &not_push);
  if (not_push) {
    Log("Missing WAP Push PDU header");
    return false;
  }
  Log("Got WAP Push PDU - " + type);
  return platform::EqualsNoCase(type, kMmsContentType);
}

// The text of the joined message.
std::string JoinedText(const std::string& sender, const SegmentHeader& h, const std::string& udh,
                       bool binary, const std::string& data) {
  std::string t = "[SMS]\r\n";
  t += "Sender=" + sender + "\r\n";
  if (!h.phone_number.empty()) t += "PhoneNumber=" + h.phone_number + "\r\n";
  if (!h.modem_name.empty()) t += "ModemName=" + h.modem_name + "\r\n";
  if (!udh.empty()) t += "UDH=" + udh + "\r\n";
  if (h.pid) t += StringPrintf("pid=%X\r\n", h.pid);
  if (h.dcs) t += StringPrintf("dcs=%X\r\n", h.dcs);
  t += binary ? "Binary=1\r\n" : "Binary=0\r\n";
  if (h.flags & kReceiptRequested) t += "ReceiptRequested=Yes\r\n";
  if (h.flags & kNonDelReceiptRequested) t += "NonDelReceiptRequested=Yes\r\n";
  if (h.flags & kIsReceipt) {
    if (h.flags & kReceiptIntransitBit) {
      t += "ReceiptIntransit=Yes\r\n";
    } else if (h.flags & kReceiptFailedBit) {
      t += "ReceiptFailed=Yes\r\n";
    } else {
      t += "ReceiptDelivered=Yes\r\n";
    }
    if (!h.receipt_message_id.empty()) t += "ReceiptMessageId=" + h.receipt_message_id + "\r\n";
  }
  t += "Data=" + EscapeLineBreaks(data) + "\r\n";
  return t;
}

// Hands a joined MMS notification back to the gateway's inbound processing;
// true when the SMS-IN file was written.
bool HandToSmsIn(const std::string& joined) {
  const std::string dir = ProgramDirectory() + "SMS-IN/";
  platform::EnsureDirectory(dir);
  const size_t line_end = joined.find("\r\n");
  const std::string body = line_end == std::string::npos ? "" : joined.substr(line_end + 2);
  const std::optional<std::string> path = CreateUniqueFile(dir, "in", "[SMS-IN]\r\n" + body);
  if (!path) return false;
  Log("Created " + *path);
  return true;
}

// Joins one set, starting from the segment file name; the set's files are
// left alone when it is incomplete and still young, or (thread mode) when it
// is not an MMS notification.
void JoinSet(const std::string& dir, const platform::DirEntry& entry, bool forced,
             platform::SystemTime cutoff) {
  Log(StringPrintf("Processing %s", entry.name.c_str()));
  const std::optional<SegmentName> name = ParseSegmentName(entry.name);
  // A concatenation element counts segments in one octet; a name claiming
  // more (or a number beyond its count) was not made here and is left alone.
  if (!name || name->key.count == 0 || name->number == 0 || name->key.count > kMaxSegmentCount ||
      name->number > name->key.count) {
    return;
  }
  const std::optional<platform::SystemTime> written = ModifiedTime(dir + entry.name);
  if (!written) return;

  std::vector<Segment> segments(name->key.count);
  for (uint32_t i = 0; i < name->key.count; ++i) {
    Segment& s = segments[i];
    const std::string file_name = SegmentFileName(*name, i + 1);
    const std::optional<std::string> found = platform::FindNameNoCase(dir, file_name);
    s.path = dir + found.value_or(file_name);
    s.file = platform::ShareFile::OpenClaim(s.path);
    if (!s.file && errno == ENOENT && *written < cutoff) {
      s.file =
          platform::ShareFile::Open(s.path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                    platform::FileDisposition::kCreateNew);
      if (s.file) Log(StringPrintf("Stopped waiting for %s", s.path.c_str()));
    }
    if (!s.file) {
      Log(StringPrintf("Waiting for %s", s.path.c_str()));
      return;  // the handles close with the vector
    }
    s.text = s.file->ReadWhole(kSegmentFileMax).value_or("");
  }
  AtPoint(RecombinePoint::kSetClaimed);

  const auto first = std::find_if(segments.begin(), segments.end(),
                                  [](const Segment& s) { return !s.text.empty(); });
  if (first == segments.end()) return;
  Log(StringPrintf("First valid segment is %u",
                   static_cast<unsigned>(first - segments.begin()) + 1));
  const SegmentHeader header = ReadHeader(first->text);
  std::string first_udh = SmsValue(first->text, "UDH", kUdhJoinMax);
  const std::string first_udh_used = first_udh.substr(0, 2 * kFirstUdhOctetsMax);
  bool binary = header.binary;
  std::string udh;
  const UdhInfo info = ParseUdh(first_udh_used);
  const bool udh_is_hex = std::all_of(first_udh.begin(), first_udh.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
  if (!udh_is_hex) {
    udh = first_udh;
  } else if (info.has_ports) {
    udh =
        StringPrintf("060504%02X%02X%02X%02X", info.destination_port >> 8,
                     info.destination_port & 0xFF, info.source_port >> 8, info.source_port & 0xFF);
  } else if (IsDCSDefaultAlphabet(header.dcs)) {
    binary = false;
  }
  const uint16_t port = info.has_ports ? info.destination_port : 0;

  if (!forced) {
    if (port != kWapPushPort) {
      Log(StringPrintf("Destination port = %u", port));
      return;
    }
    if (!IsMmsPush(SmsValue(first->text, "Data", kDataMax))) return;
  }

  std::string data;
  for (const Segment& s : segments) {
    if (s.text.empty()) continue;
    const std::string seg_data = UnescapeLineBreaks(SmsValue(s.text, "Data", kDataMax));
    const std::string seg_udh = SmsValue(s.text, "UDH", kUdhJoinMax);
    if (!seg_udh.empty() && IsDCSDefaultAlphabet(header.dcs)) {
      data += UnpackGSM7BitHex(seg_data, seg_udh.size() / 2);
    } else {
      data += seg_data;
    }
  }
  // The sender as the first valid segment has it: the name holds it only
  // made safe, and perhaps shortened.
  std::string sender = SmsValue(first->text, "Sender", kSenderMax);
  if (sender.empty() || std::any_of(sender.begin(), sender.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    sender = name->key.sender;
  }
  const std::string joined = JoinedText(sender, header, udh, binary, data);

  bool handed_over = false;
  if (!header.modem_name.empty() && port == kWapPushPort) {
    Log("WAP Push Message check");
    if (IsMmsPush(data)) handed_over = HandToSmsIn(joined);
  }
  if (!handed_over) {
    const std::optional<std::string> path = CreateUniqueFile(dir, "req", joined);
    if (!path) return;  // the set stays for a later pass
    Log("Created " + *path);
  }

  for (Segment& s : segments) {
    Log("Deleting " + s.path);
    if (!s.file->DeleteAndClose()) Log("Delete failed:  " + s.path);
  }
}

}  // namespace

bool IsDCSDefaultAlphabet(uint8_t dcs) {
  return ((dcs & 0xC0) == 0 && (dcs & 0x0C) == 0) || ((dcs & 0xF0) == 0xF0 && (dcs & 0x04) == 0);
}

bool IsDCSUCS2(uint8_t dcs) {
  return (dcs & 0xC0) == 0 && (dcs & 0x08) != 0;
}

std::string UnpackGSM7BitHex(std::string_view hex, size_t udh_octets) {
  std::string out;
  UnpackHexSeptetsToUtf8(hex, out, udh_octets, kNoSizeLimit);
  return out;
}

std::string WapPushContentType(std::string_view data_hex, bool* not_push) {
  std::vector<uint8_t> pdu;
  size_t pos = 0;
  while (pos + 1 < data_hex.size()) pdu.push_back(ParseHexByte(data_hex, pos));
  if (not_push) *not_push = pdu.size() < 2 || pdu[1] != 6;
  if (pdu.size() < 4 || pdu[1] != 6) return "";
  const uint8_t* p = pdu.data() + 3;  // behind the header length
  const uint8_t* end = pdu.data() + pdu.size();
  if (*p <= 31) {  // value length, then a code or a text
    if (*p == 31) {
      ++p;
      uint32_t length = 0;
      if (!DecodeUintvar(p, end, length)) return "";
    } else {
      ++p;
    }
    if (p >= end) return "";
  }
  if (*p & 0x80) return std::string(ContentTypeCodeToName(*p & 0x7F, kRelayLastNamedContentType));
  const uint8_t* nul = std::find(p, end, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
}

std::unique_lock<std::recursive_mutex> LockMailboxPasses(const std::string& mailbox_dir) {
  static std::array<std::recursive_mutex, kMailboxLockStripes> stripes;
  std::string key(mailbox_dir);
  while (!key.empty() && key.back() == '/') key.pop_back();
  std::transform(key.begin(), key.end(), key.begin(), CharToLower);
  std::unique_lock<std::recursive_mutex> lock(
      stripes[std::hash<std::string>{}(key) % kMailboxLockStripes], std::try_to_lock);
  if (!lock.owns_lock()) {
    AtPoint(RecombinePoint::kWaitingForMailbox);
    lock.lock();
  }
  return lock;
}

void SetRecombineHookForTesting(std::function<void(RecombinePoint)> hook) {
  Hook() = std::move(hook);
}

void RecombineSARMessages(const std::string& mailbox_dir, bool forced) {
  const auto pass = LockMailboxPasses(mailbox_dir);
  const platform::SystemTime now = platform::Now();
  const platform::SystemTime cutoff = now - std::chrono::minutes(kSegmentWaitMinutes);
  const std::string flag_path = mailbox_dir + kScanFlagName;
  const platform::SystemTime old_scan = ModifiedTime(flag_path).value_or(platform::SystemTime{});

  const std::vector<platform::DirEntry> requests = platform::ListDirectory(mailbox_dir, "*.REQ");
  const bool any_new = std::any_of(
      requests.begin(), requests.end(),
      [&](const platform::DirEntry& e) { return !e.is_directory && e.modified >= old_scan; });
  if (any_new) {
    auto flag = platform::ShareFile::Open(flag_path, platform::FileAccess::kReadWrite,
                                          platform::kShareReadWrite,
                                          platform::FileDisposition::kCreateAlways);
    if (flag) {
      // An emptied file keeps its old time; mark the scan explicitly. The
      // mark is the time before the listing, less a second (a file's time
      // may lag the clock): an entry written while this pass lists is seen
      // by the next one, never passed over.
      const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
          (now - std::chrono::seconds(1)).time_since_epoch());
      timespec times[2];
      times[0].tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
      times[0].tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
      times[1] = times[0];
      ::futimens(flag->fd(), times);
      flag->Close();
    }
    RenameReceivedSegments(mailbox_dir, requests, old_scan);
  }

  // Segments stored under the earlier name before an upgrade.
  for (const platform::DirEntry& e : platform::ListDirectory(mailbox_dir, "SAR-*.REQ")) {
    if (e.is_directory) continue;
    const std::optional<SegmentName> name = ParseSegmentName(e.name);
    if (name && name->legacy) RenameEarlierSegment(mailbox_dir, e.name);
  }

  for (const platform::DirEntry& e : platform::ListDirectory(mailbox_dir, "SAR-*.REQ")) {
    if (e.is_directory) continue;
    const std::string path = mailbox_dir + e.name;
    if (!RegularFileExists(path)) continue;  // joined with an earlier set
    if (!forced) {
      const std::optional<platform::SystemTime> t = ModifiedTime(path);
      if (!t || *t < old_scan) continue;
    }
    JoinSet(mailbox_dir, e, forced, cutoff);
  }
}

void ThreadRecombineSARMessages() {
  WriteDebugLogRelay(kThreadName, "Thread started");
  while (!RelayStopping()) {
    void* handle = nullptr;
    if (SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) {
      SmsAccountRecord record{};
      for (int i = 0; !RelayStopping() && SMSGetUserRecord(handle, i, &record); ++i) {
        if (record.EnableSmtpLogin) {
          const std::string name(record.name, strnlen(record.name, sizeof record.name));
          const std::string dir = AccountDirectory(name, AccountDirCreate::kNone) + "Q/";
          // An account that never received anything has no mailbox.
          if (DirectoryExists(dir)) RecombineSARMessages(dir, false);
        }
        record = SmsAccountRecord{};
      }
      SMSCloseUserFile(handle);
    }
    platform::SleepFor(platform::Millis(kRecombinePassMs), &Relay().stop);
  }
  WriteDebugLogRelay(kThreadName, "Thread exited");
}

}  // namespace gw
