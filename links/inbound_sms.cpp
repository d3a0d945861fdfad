#include "links/inbound_sms.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/group_commit.h"
#include "core/gsm7.h"
#include "core/ini.h"
#include "core/link_section_name.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "links/inbound_mms.h"
#include "links/local_delivery.h"
#include "links/mms_decode.h"
#include "links/mms_handover.h"
#include "links/mms_in_queue.h"
#include "links/queue_file.h"
#include "links/two_way.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessInboundSMS";
constexpr const char* kRecombineLogName = "RecombineSARMessages";
constexpr size_t kMaxInboundFileBytes = 1024 * 1024;
constexpr size_t kRouteNameMax = 1023;
constexpr size_t kProxyMax = 499;
constexpr size_t kPushDataMax = 8192;
constexpr size_t kContentLocationMax = 1023;
constexpr uint8_t kMmsMessageType = 0x8C;
constexpr uint8_t kMmsContentLocation = 0x83;
constexpr uint8_t kNotificationInd = 0x82;
constexpr uint8_t kDeliveryInd = 0x86;

// Opening, closing, renaming and deleting in SMS-IN happen under this lock,
// so two workers never take the same file.
std::mutex& SmsInLock() {
  static std::mutex mu;
  return mu;
}

std::string SmsInDirectoryPath() {
  return ProgramDirectory() + "SMS-IN";
}

std::string SmsInDirectory() {
  return SmsInDirectoryPath() + "/";
}

std::vector<uint8_t> HexToBytes(std::string_view hex, size_t max) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos + 1 < hex.size() && out.size() < max) out.push_back(ParseHexByte(hex, pos));
  return out;
}

std::string BytesToHex(std::span<const uint8_t> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) hex += StringPrintf("%02X", static_cast<unsigned>(b));
  return hex;
}

// The name with its text after the last '.' replaced by extension (or the
// extension added).
std::string WithExtension(const std::string& name, std::string_view extension) {
  const size_t dot = name.find_last_of('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + "." + std::string(extension);
}

void ApplyDcsDefaults(QueuedSms& sms) {
  // Some SMSCs mark plain text with these classes.
  if (sms.dcs == 0x11 || sms.dcs == 0xF1) sms.dcs = 0;
}

bool ReceiveMmsOn(const std::string& link_name) {
  if (!link_name.empty() &&
      IsTrueSetting(GatewayIniString(LinkNameToSectionName(link_name), "ReceiveMMS", "No", 50))) {
    return true;
  }
  return IsTrueSetting(GatewayIniString("GORVAN", "ReceiveMMS", "No", 50));
}

enum class PushResult { kNotHandled, kDone, kKeep, kRenameSms };

// A WAP push to the MMS port: an MMS notification becomes a retrieval
// record; anything the gateway cannot use goes on to the 2-way step.
PushResult ProcessWapPush(const QueuedSms& sms) {
  WriteDebugLog(kLogName, "Processing WAP Push Message");
  const std::vector<uint8_t> data = HexToBytes(sms.data, kPushDataMax);
  if (data.size() < 2 || data[1] != 6) {
    WriteDebugLog(kLogName, "WAP Push header is missing");
    return PushResult::kNotHandled;
  }
  if (data.size() < 3) {
    WriteDebugLog(kLogName, "WAP Push data missing");
    return PushResult::kNotHandled;
  }
  const size_t headers_length = data[2];
  const size_t body = 3 + headers_length;
  if (body >= data.size()) {
    WriteDebugLog(kLogName, "WAP Push data missing");
    return PushResult::kNotHandled;
  }
  // The content type opens the headers: a well-known code, a text, or a
  // length followed by either.
  const uint8_t* p = data.data() + 3;
  const uint8_t* end = data.data() + body;
  std::string type;
  if (*p <= 0x1F) {
    uint32_t length = 0;
    if (*p == 0x1F) {
      ++p;
      if (!DecodeUintvar(p, end, length)) p = end;
    } else {
      ++p;
    }
  }
  if (p < end && *p >= 0x80) {
    type = std::string(ContentTypeCodeToName(*p & 0x7F));
  } else {
    while (p < end && *p != 0) type += static_cast<char>(*p++);
  }
  if (!platform::EqualsNoCase(type, kMmsContentType)) {
    WriteDebugLog(kLogName, StringPrintf("Content type not processed:  %s", type.c_str()));
    return PushResult::kNotHandled;
  }
  WriteDebugLog(kLogName, "Processing MMS message");
  const std::span<const uint8_t> mms(data.data() + body, data.size() - body);
  std::vector<uint8_t> field;
  if (!FindMmsHeader(mms, kMmsMessageType, field, 2) || field.size() < 2) {
    WriteDebugLog(kLogName, "MMS Message-type header missing");
    return PushResult::kNotHandled;
  }
  const uint8_t message_type = field[1];
  if (message_type == kNotificationInd) {
    std::string location;
    if (!FindMmsHeader(mms, kMmsContentLocation, field, kContentLocationMax + 2) ||
        field.size() < 2) {
      WriteDebugLog(kLogName, "MMS Content-location header missing");
    } else if (field[1] < 0x1F || field[1] >= 0x80) {
      WriteDebugLog(kLogName, "MMS Content-location is invalid");
    } else {
      for (size_t i = 1; i < field.size() && field[i] != 0; ++i) {
        location += static_cast<char>(field[i]);
      }
      WriteDebugLog(kLogName, StringPrintf("MMS Content-location: %s", location.c_str()));
    }
    if (location.empty()) return PushResult::kNotHandled;
    if (MMSNotificationExist(sms.link_name.c_str(), location.c_str())) {
      WriteDebugLog(kLogName, "MMS Notification is a duplicate, discarding...");
      WriteDebugLog(kLogName, location);
      return PushResult::kDone;
    }
    SpoolText t;
    t.Section("MMSINQ");
    if (!sms.recipient.empty()) t.Key("To", sms.recipient + "/TYPE=PLMN");
    if (!sms.link_name.empty()) t.Key("ModemName", sms.link_name);
    t.Key("Notification", BytesToHex(mms));
    t.Key("ContentLocation", location);
    const std::string queue = GetMMSInQueueDir(sms.link_name);
    std::optional<platform::ShareFile> record = CreateUniqueFileClaimed(queue, "Q", t.str());
    // The notification goes only once its record is on stable storage.
    const bool written =
        record && SyncNewFile(record->fd(), queue.substr(0, queue.size() - 1), true);
    if (record && !written) record->DeleteAndClose();
    if (record) record->Close();
    if (written) MMSNotificationAdd(sms.link_name.c_str(), location.c_str());
    if (!sms.link_name.empty()) StartInboundMMSThread(sms.link_name);
    return written ? PushResult::kDone : PushResult::kKeep;
  }
  if (message_type == kDeliveryInd) {
    // A delivery report is routed by the link's MMSRouting, else stored.
    std::string routing = ResolveMmsRouting(GatewayIniString(
        LinkNameToSectionName(sms.link_name), "MMSRouting", "", 250));
    CheckEmbedSenderAddress(mms, routing);
    if (routing.find('@') != std::string::npos) {
      // The relay takes only messages by e-mail, never a report: the report
      // is stored as an unrouted one is, not dropped.
      WriteDebugLog(kLogName,
                    StringPrintf("MMS delivery report cannot go to e-mail address %s, storing it",
                                 routing.c_str()));
      routing.clear();
    }
    if (!routing.empty()) {
      const std::string to = sms.recipient.empty() ? "" : sms.recipient + "/TYPE=PLMN";
      // Not handed over (the relay's queue cannot be written): tried again.
      return RouteInboundMMSToVASP(routing, to, mms, mms) ? PushResult::kDone
                                                           : PushResult::kKeep;
    }
    if (!ParseInboundMMS("", mms, mms)) {
      WriteDebugLog("ThreadProcessInboundMMS", "ParseInboundMMS failed");
      return PushResult::kKeep;
    }
    return PushResult::kDone;
  }
  WriteDebugLog(kLogName, StringPrintf("MMS Message-type %u invalid, should be m-notification-ind",
                                       static_cast<unsigned>(message_type)));
  return PushResult::kNotHandled;
}

// The 2-way step: a command chosen for the message, or ".SMS".
InboundOutcome RunTwoWay(const std::string& file_name, QueuedSms& sms,
                         const std::string& route_name, platform::SystemTime written,
                         std::string_view proxy) {
  if (sms.binary && IsGsmAlphabetDcs(sms.dcs)) {
    std::string text;
    UnpackHexSeptetsToUtf8(sms.data, text, sms.udh.size() / 2, kDataMax + 1);
    sms.data = std::move(text);
    sms.binary = false;
  } else if (sms.binary && IsUcs2Dcs(sms.dcs)) {
    std::string text;
    HexUcs2ToUtf8(sms.data, text, kDataMax + 1);
    sms.data = std::move(text);
    sms.binary = false;
  }
  const platform::LocalTime t = platform::ToLocalTime(written);
  TwoWayMessage message;
  message.sender = sms.sender;
  message.recipient = sms.recipient;
  message.data = sms.data;
  message.udh = sms.udh;
  message.dcs = sms.dcs;
  message.pid = sms.pid;
  message.binary = sms.binary;
  message.receipt = (sms.flags & kFlagIsReceipt) != 0;
  message.message_id = file_name;
  message.smpp_options = sms.smpp_options;
  message.service_type = sms.service_type;
  message.route_name = route_name;
  message.receipt_message_id = sms.receipt_message_id;
  message.date = StringPrintf("%04d%02d%02d", t.year, t.month, t.day);
  message.time = StringPrintf("%02d%02d%02d", t.hour, t.minute, t.second);
  TwoWayCommand command;
  if (!GetProgramToExecute(message, command)) return InboundOutcome::kRenameSms;
  switch (ExecuteTwoWayCommand(command, message, proxy)) {
    case CommandOutcome::kDone:
      return InboundOutcome::kDone;
    case CommandOutcome::kKeepForNextPass:
      return InboundOutcome::kKeep;
    case CommandOutcome::kBad:
      return InboundOutcome::kRenameBad;
  }
  return InboundOutcome::kKeep;
}

// Closes the claimed file and settles it as the outcome says.
void Settle(platform::ShareFile& file, const std::string& path, InboundOutcome outcome) {
  std::lock_guard<std::mutex> lock(SmsInLock());
  switch (outcome) {
    case InboundOutcome::kDone:
      if (!file.DeleteAndClose()) {
        file.Close();
        platform::DeleteFileShared(path);
      }
      return;
    case InboundOutcome::kKeep:
      file.Close();
      return;
    case InboundOutcome::kRenameSms:
    case InboundOutcome::kRenameBad:
      file.Close();
      platform::RenameFileShared(
          path, WithExtension(path, outcome == InboundOutcome::kRenameSms ? "SMS" : "BAD"), true);
      return;
  }
}

// A segment part's name, as its fields stand in the name. The earlier form
// (legacy) named only sender, reference, count and part.
struct PartName {
  bool legacy = false;
  std::string sender;
  std::string receiver;  // the recipient, or "@" and the link's name
  bool wide_reference = false;
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t part = 0;
};

// Splits a part's name into its fields: four (the earlier form) or six.
bool ParsePartName(std::string_view name, PartName& out) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  name = name.substr(0, dot);
  SegmentPartKey key;
  if (ParseSegmentPartStem(name, key, out.part)) {
    out.legacy = false;
    out.sender = std::move(key.sender);
    out.receiver = std::move(key.receiver);
    out.wide_reference = key.wide_reference;
    out.reference = key.reference;
    out.count = key.count;
    return true;
  }
  // The earlier form: four fields.
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t dash = name.find('-', at);
    fields.push_back(name.substr(at, dash == std::string_view::npos ? dash : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (fields.size() != 4) return false;
  out.legacy = true;
  out.sender = std::string(fields[0]);
  out.reference = ParseHexNumber(fields[1]);
  auto decimal = [](std::string_view s) {
    uint64_t v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') break;
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(ch - '0'), 0xFFFFFFFFu);
    }
    return static_cast<uint32_t>(v);
  };
  out.count = decimal(fields[2]);
  out.part = decimal(fields[3]);
  return true;
}

// The name of part number part of the set.
std::string PartFileName(const PartName& name, uint32_t part) {
  if (name.legacy) {
    return StringPrintf("%s-%X-%u-%u.SAR", name.sender.c_str(), name.reference, name.count, part);
  }
  SegmentPartKey key;
  key.sender = name.sender;
  key.receiver = name.receiver;
  key.wide_reference = name.wide_reference;
  key.reference = name.reference;
  key.count = name.count;
  return SegmentPartStem(key, part) + ".SAR";
}

// Joins one complete (or timed-out) set of parts into a new SMS-IN file and
// removes the parts. False when the set is not ready or the new file cannot
// be made (tried again next pass).
bool RecombineOne(const std::string& dir, const PartName& name, platform::SystemTime listed_time,
                  platform::SystemTime cut_off) {
  std::vector<platform::ShareFile> parts;
  std::vector<std::string> paths;
  for (uint32_t n = 1; n <= name.count; ++n) {
    const std::string file_name = PartFileName(name, n);
    const std::string path = dir + file_name;
    std::optional<platform::ShareFile> f;
    {
      std::lock_guard<std::mutex> lock(SmsInLock());
      f = platform::ShareFile::OpenClaim(path);
      if (!f && errno == ENOENT && listed_time < cut_off) {
        f = platform::ShareFile::CreateExclusive(path);
        if (f) WriteDebugLog(kRecombineLogName, StringPrintf("Stopped waiting for %s", file_name.c_str()));
      }
    }
    if (!f) return false;  // incomplete: the opened parts close on return
    parts.push_back(std::move(*f));
    paths.push_back(path);
  }

  // The header comes from the first part that holds anything.
  std::vector<QueuedSms> read(parts.size());
  size_t source = 0;
  bool found = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::string> text = parts[i].ReadWhole(kMaxInboundFileBytes);
    if (text) ParseSmsInFile(*text, read[i]);
    read[i].data.resize(std::min(read[i].data.size(), kSegmentDataMax));
    if (!found && text && !text->empty()) {
      source = i;
      found = true;
    }
  }
  if (found) WriteDebugLog(kRecombineLogName, StringPrintf("First valid segment is %zu", source + 1));
  QueuedSms head = read[source];
  ApplyDcsDefaults(head);
  const bool gsm = IsGsmAlphabetDcs(head.dcs);

  // The whole message keeps only its application ports.
  std::string udh = head.udh;
  if (!udh.empty()) {
    const UdhInfo info = ParseUdh(udh);
    if (info.octets * 2 + 2 <= udh.size()) {
      if (info.has_ports && (info.destination_port != 0 || info.source_port != 0)) {
        udh = StringPrintf("060504%04X%04X", info.destination_port, info.source_port);
      } else {
        udh.clear();
        if (gsm) head.binary = false;
      }
    }
  }

  std::string data;
  for (const QueuedSms& part : read) {
    if (!part.udh.empty() && gsm) {
      std::string text;
      UnpackHexSeptetsToUtf8(part.data, text, part.udh.size() / 2, kDataMax + 1);
      data += text;
    } else {
      data += part.data;
    }
  }

  // The sender as the name has it ('_' for '-'), whole where the name had to
  // shorten it.
  std::string sender = name.sender;
  if (found && SegmentNameField(head.sender) == name.sender)
    sender = SegmentNameFieldText(head.sender);

  SpoolText t;
  t.Section("SMS-IN");
  t.Key("Sender", sender);
  if (!head.recipient.empty()) t.Key("PhoneNumber", head.recipient);
  if (!head.link_name.empty()) t.Key("ModemName", head.link_name);
  if (!udh.empty()) t.Key("UDH", udh);
  if (head.pid != 0) t.Key("pid", StringPrintf("%X", head.pid));
  if (head.dcs != 0) t.Key("dcs", StringPrintf("%X", head.dcs));
  if (!gsm) t.Key("Binary", head.binary ? "1" : "0");
  WriteReceiptKeys(t, head.flags, head.receipt_message_id);
  t.EscapedKey("Data", data);
  std::optional<platform::ShareFile> created = CreateUniqueFileClaimed(dir, "in", t.str());
  if (!created) return false;
  // The parts go only once the whole message is on stable storage.
  if (!SyncNewFile(created->fd(), SmsInDirectoryPath(), true)) {
    std::lock_guard<std::mutex> lock(SmsInLock());
    created->DeleteAndClose();
    return false;
  }
  WriteDebugLog(kRecombineLogName, StringPrintf("Created %s", created->path().c_str()));
  std::lock_guard<std::mutex> lock(SmsInLock());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].DeleteAndClose()) {
      parts[i].Close();
      platform::DeleteFileShared(paths[i]);
    }
  }
  created->Close();
  return true;
}

}  // namespace

std::string SegmentPartFileName(std::string_view sender, std::string_view recipient,
                                std::string_view link_name, const UdhInfo& udh) {
  return SegmentPartStem(MakeSegmentPartKey(sender, recipient, link_name, udh), udh.part) + ".SAR";
}

InboundOutcome ProcessInboundMessage(const std::string& file_name, std::string_view text,
                                     platform::SystemTime written, std::string_view proxy) {
  QueuedSms sms;
  ParseSmsInFile(text, sms);
  std::string route_name = sms.link_name;
  if (!sms.link_name.empty()) {
    std::string configured = GatewayIniString(LinkNameToSectionName(sms.link_name), "RouteName",
                                              "", kRouteNameMax + 1);
    if (!configured.empty()) route_name = std::move(configured);
  }
  ApplyDcsDefaults(sms);

  // A local account's mailbox.
  std::string account;
  if ((!sms.recipient.empty() || !sms.route_to_local_user.empty()) &&
      FindLocalUserRoute(sms.recipient, sms.route_to_local_user, account)) {
    // Kept for the next pass when the mailbox cannot take it: a receipt or
    // message is never dropped for a full disk.
    return DeliverToLocalUser(sms, account, file_name) ? InboundOutcome::kDone
                                                        : InboundOutcome::kKeep;
  }

  UdhInfo udh;
  if (!sms.udh.empty()) udh = ParseUdh(sms.udh);
  if (udh.concatenated) {
    WriteDebugLog(kLogName, StringPrintf("SAR Segment Reference = %X, Count = %u, Current = %u",
                                         udh.reference, udh.count, udh.part));
    const std::string part_path =
        SmsInDirectory() + SegmentPartFileName(sms.sender, sms.recipient, sms.link_name, udh);
    // A part of the same name is replaced: the sender sent it again.
    std::optional<platform::NewFile> part = platform::NewFile::Create(SmsInDirectory());
    if (!part || !part->file().Write(text)) return InboundOutcome::kKeep;
    {
      std::lock_guard<std::mutex> lock(SmsInLock());
      platform::DeleteFileShared(part_path);
      if (!part->Publish(part_path)) return InboundOutcome::kKeep;
    }
    // The received message goes only once its part is on stable storage.
    if (!SyncNewFile(part->file().fd(), SmsInDirectoryPath(), true)) {
      std::lock_guard<std::mutex> lock(SmsInLock());
      part->file().DeleteAndClose();
      return InboundOutcome::kKeep;
    }
    return InboundOutcome::kDone;
  }
  if (udh.has_ports) {
    if (udh.destination_port == kWapPushPort && ReceiveMmsOn(sms.link_name)) {
      switch (ProcessWapPush(sms)) {
        case PushResult::kDone:
          return InboundOutcome::kDone;
        case PushResult::kKeep:
          return InboundOutcome::kKeep;
        case PushResult::kRenameSms:
          return InboundOutcome::kRenameSms;
        case PushResult::kNotHandled:
          break;
      }
    } else {
      WriteDebugLog(kLogName, StringPrintf("UDH Dest Port = %u", udh.destination_port));
    }
  }
  return RunTwoWay(file_name, sms, route_name, written, proxy);
}

// Gives a part stored under the earlier name the name of today, read from
// what it holds, so that it joins the parts of its message that arrived
// since. A part that does not hold the segment its name says is left as it
// is.
void RenameEarlierPart(const std::string& dir, const std::string& file_name, const PartName& name) {
  const std::string path = dir + file_name;
  std::optional<platform::ShareFile> file;
  {
    std::lock_guard<std::mutex> lock(SmsInLock());
    file = platform::ShareFile::OpenClaim(path);
  }
  if (!file) return;
  const std::optional<std::string> text = file->ReadWhole(kMaxInboundFileBytes);
  QueuedSms sms;
  if (text) ParseSmsInFile(*text, sms);
  const UdhInfo udh = sms.udh.empty() ? UdhInfo{} : ParseUdh(sms.udh);
  std::lock_guard<std::mutex> lock(SmsInLock());
  file->Close();
  if (text && text->empty()) {
    // An empty part stood in for one that never came (the join it was made
    // for could not be stored); the set makes it anew when it is joined.
    if (platform::DeleteFileShared(path)) {
      WriteDebugLog(kRecombineLogName, StringPrintf("Deleted empty %s", file_name.c_str()));
    }
    return;
  }
  if (!udh.concatenated || SegmentNameFieldText(sms.sender) != name.sender ||
      udh.reference != name.reference || udh.count != name.count || udh.part != name.part) {
    return;
  }
  const std::string target = SegmentPartFileName(sms.sender, sms.recipient, sms.link_name, udh);
  if (platform::RenameFileShared(path, dir + target)) {
    WriteDebugLog(kRecombineLogName,
                  StringPrintf("Renamed %s to %s", file_name.c_str(), target.c_str()));
  } else if (errno == EEXIST && platform::DeleteFileShared(path)) {
    // Only this program's earlier version wrote such names: the part under
    // the name of today came later, sent again.
    WriteDebugLog(kRecombineLogName,
                  StringPrintf("Deleted %s, replaced by %s", file_name.c_str(), target.c_str()));
  }
}

void RecombineSARMessages() {
  const std::string dir = SmsInDirectory();
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.SAR")) {
    PartName name;
    if (!entry.is_directory && ParsePartName(entry.name, name) && name.legacy &&
        entry.name == PartFileName(name, name.part)) {
      RenameEarlierPart(dir, entry.name, name);
    }
  }
  const platform::SystemTime cut_off =
      platform::Now() - std::chrono::minutes(kSegmentWaitMinutes);
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.SAR")) {
    if (entry.is_directory) continue;
    const std::string path = dir + entry.name;
    std::optional<platform::SystemTime> modified = platform::GetFileModificationTime(path);
    if (!modified) continue;  // joined with an earlier entry of this pass
    PartName name;
    // A part that can never be one of its set's parts 1 to count (a number
    // above the count, or a name other than the one the set is looked up
    // by) would have its set made up of empty parts anew on every pass once
    // it is old: set aside as well.
    if (!ParsePartName(entry.name, name) || name.count == 0 || name.part == 0 ||
        name.count > kMaxSegmentCount || name.part > name.count ||
        entry.name != PartFileName(name, name.part)) {
      std::lock_guard<std::mutex> lock(SmsInLock());
      platform::RenameFileShared(path, WithExtension(path, "SMS"), true);
      continue;
    }
    RecombineOne(dir, name, *modified, cut_off);
  }
}

void ProcessInboundPass(bool recombine) {
  const GatewayState& g = Gateway();
  const std::string proxy = GatewayIniString("GORVAN", "2WayProxy", "", kProxyMax + 1);
  if (g.settings.debug2) WriteDebugLog(kLogName, "Begin scan loop");
  const std::string dir = SmsInDirectory();
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.IN")) {
    if (g.stop.load()) break;
    if (entry.is_directory) continue;
    const std::string path = dir + entry.name;
    std::optional<platform::ShareFile> file;
    {
      std::lock_guard<std::mutex> lock(SmsInLock());
      file = platform::ShareFile::OpenClaim(path);
    }
    if (!file) continue;
    WriteDebugLog(kLogName, StringPrintf("Processing %s...", entry.name.c_str()));
    const platform::SystemTime written =
        platform::GetFileModificationTime(path).value_or(platform::Now());
    std::optional<std::string> text = file->ReadWhole(kMaxInboundFileBytes);
    // A file beyond any message's size is not one of ours: set aside.
    const InboundOutcome outcome = text ? ProcessInboundMessage(entry.name, *text, written, proxy)
                                        : InboundOutcome::kRenameSms;
    Settle(*file, path, outcome);
  }
  if (recombine) RecombineSARMessages();
  if (g.settings.debug2) WriteDebugLog(kLogName, "End scan loop");
}

void ThreadProcessInboundSMS(int recombine) {
  // Started inside the thread frame (StartGatewayThread).
  GatewayState& g = Gateway();
  platform::EnsureDirectory(SmsInDirectory());
  while (!g.stop.load()) {
    ProcessInboundPass(recombine != 0);
    platform::SleepFor(std::chrono::milliseconds(1000), &g.stop);
  }
}

}  // namespace gw
