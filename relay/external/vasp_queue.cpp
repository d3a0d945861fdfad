#include "relay/external/vasp_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/alerts.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/retry.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/thread_start.h"
#include "core/unusable_setting.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"
#include "relay/delivery/vasp_handoff.h"
#include "relay/external/delivery_report_message.h"
#include "relay/external/mm1_client.h"
#include "relay/external/mm7_client.h"
#include "relay/external/mm7_dialects.h"
#include "relay/external/mm7_tracking.h"

namespace gw {

namespace {

constexpr const char* kWorkerLog = "ThreadProcessVASPQ";
constexpr const char* kSchedulerLog = "ThreadStartVASPQ";
constexpr const char* kVaspOut = "VASPOUT";
constexpr const char* kTypeMark = "/TYPE=";
constexpr const char* kVaspTypeMark = "/TYPE=VASP:";
// Largest queued message read into memory.
constexpr size_t kVaspMessageMax = 64u * 1024 * 1024;
// The SMS route's listener looks at its settings this often.
constexpr int64_t kSmsListenerRecheckMs = 31000;
constexpr int64_t kSmsListenerTickMs = 1000;
// Longest [MMSSMS] ServerPort and protocol texts read.
constexpr size_t kShortSettingMax = 99;

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ProgramDirSlash() {
  std::string dir = ProgramDirectory();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string VaspOutDirectory() {
  const std::string program = ProgramDirSlash();
  return program + platform::FindNameNoCase(program, kVaspOut).value_or(kVaspOut) + "/";
}

std::string RouteIniPath(std::string_view route) {
  const std::string dir = VaspRouteDirectory(route);
  return dir + platform::FindNameNoCase(dir, "VASP.INI").value_or("VASP.INI");
}

std::string IniText(const std::string& path, std::string_view key, size_t max,
                    std::string_view section = "VASP") {
  return platform::GetProfileString(path, section, key, "", max + 1);
}

bool IniBool(const std::string& path, std::string_view key, bool def) {
  const std::string v = platform::GetProfileString(path, "VASP", key, def ? "Yes" : "No", 100);
  return IsTrueSetting(v);
}

uint32_t IniNumber(const std::string& path, std::string_view key, uint32_t def) {
  const long v = platform::GetProfileInt(path, "VASP", key, 0);
  return v <= 0 ? def : static_cast<uint32_t>(v);
}

// The route's ThreadCount, bounded as the gateway's worker counts are.
uint32_t RouteThreadCount(const std::string& ini_path) {
  return static_cast<uint32_t>(WorkerCount(IniText(ini_path, "ThreadCount", kShortSettingMax)));
}

uint32_t ParseCount(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 100000000u) break;
  }
  return v;
}

// Whether the value after "/TYPE=VASP:" names the route.
bool RouteListNames(std::string_view list, std::string_view route) {
  while (true) {
    const size_t colon = list.find(':');
    if (platform::EqualsNoCase(list.substr(0, colon), route)) return true;
    if (colon == std::string_view::npos) return false;
    list.remove_prefix(colon + 1);
  }
}

void AppendPlmnType(std::string& address) {
  if (!address.empty() && FindTextNoCase(address, kTypeMark) == std::string::npos &&
      address.find('@') == std::string::npos) {
    address += "/TYPE=PLMN";
  }
}

std::string RouteTag(const VaspBatch& batch) {
  return "VASP:" + batch.worker.route;
}

void FinishRecipient(VaspBatch& batch, size_t index) {
  if (index < batch.entry.keys.size()) {
    platform::WriteProfileString(batch.entry.ini_path, "Recipients", batch.entry.keys[index],
                                 std::nullopt);
  }
  ++batch.worker.finished;
}

const std::string& RecipientAt(const VaspBatch& batch, size_t index) {
  static const std::string kNone;
  return index < batch.entry.recipients.size() ? batch.entry.recipients[index] : kNone;
}

// ---- PDU headers ----

// Walks the header fields up to and including Content-Type; visit(field,
// value begin, value end) for each.
template <typename Visit>
void WalkMmsHeaders(std::span<const uint8_t> pdu, Visit visit) {
  const uint8_t* p = pdu.data();
  const uint8_t* end = p + pdu.size();
  while (p < end) {
    const uint8_t field = *p;
    const uint8_t* value = SkipWspValue(p, end);
    if (value >= end) return;
    const uint8_t* next = SkipWspValue(value, end);
    if (next <= value) return;
    visit(field, value, next);
    if (field == kMmsContentTypeField) return;
    p = next;
  }
}

}  // namespace

// ---- Settings ----

std::string VaspRouteDirectory(std::string_view route) {
  const std::string out = VaspOutDirectory();
  return out + platform::FindNameNoCase(out, route).value_or(std::string(route)) + "/";
}

uint32_t DefaultVaspMaxRecips(VaspClientKind kind) {
  switch (kind) {
    case VaspClientKind::kMM1:
      return 5;
    case VaspClientKind::kEAIF:
      return 10;
    case VaspClientKind::kMM4:
    case VaspClientKind::kLogicaCMG:
      return 1;
    default:
      return 100;
  }
}

VaspRouteSettings ReadVaspRouteSettings(std::string_view route) {
  VaspRouteSettings s;
  s.ini_path = RouteIniPath(route);
  const std::string& p = s.ini_path;
  s.thread_count = RouteThreadCount(p);
  s.protocol = IniText(p, "Protocol", kShortSettingMax);
  s.anny_way = IniBool(p, "AnnyWay", false);
  s.logica_cmg = IniBool(p, "LogicaCMG", false);
  s.first_hop = IniBool(p, "FirstHop", false);
  s.php_multipart_post = IniBool(p, "PHPMultipartPost", false);
  std::string server = IniText(p, "Server", 499);
  if (FindTextNoCase(server, "http://") == 0) {
    server.erase(0, 7);
  } else if (FindTextNoCase(server, "https://") == 0) {
    server.erase(0, 8);
    s.use_ssl = true;
  }
  s.server = server;
  s.domain = IniText(p, "Domain", 249);
  s.user_name = IniText(p, "UserName", kVaspCredentialMax);
  s.password = IniText(p, "Password", kVaspCredentialMax);
  s.wap_gateway_ip = IniText(p, "WAPGatewayIP", kVaspCredentialMax);
  s.dial_up_profile = IniText(p, "DialUpProfile", kVaspCredentialMax);
  s.use_modem = IniText(p, "UseModem", kVaspCredentialMax);
  s.apn_login = IniText(p, "APNLogin", kVaspCredentialMax);
  s.apn_pass = IniText(p, "APNPass", kVaspCredentialMax);
  s.apn = IniText(p, "APN", kVaspApnMax);
  s.max_recips = IniNumber(p, "MaxRecips", DefaultVaspMaxRecips(ChooseVaspClient(s)));
  s.disable_delivery_report = IniBool(p, "DisableDeliveryReport", false);
  s.strip_white_space = IniBool(p, "StripWhiteSpace", false);
  s.force_sender_address = IniBool(p, "ForceSenderAddress", false);
  s.embed_sender_address = IniBool(p, "EmbedSenderAddress", false);
  s.single_level_multipart = IniBool(p, "SingleLevelMultipart", false);
  s.force_bcc = IniBool(p, "ForceBCC", false);
  s.support_cc = IniBool(p, "SupportCC", true);
  s.http_timeout = static_cast<int>(IniNumber(p, "HttpTimeout", 120));
  s.sender_address = IniText(p, "SenderAddress", kVaspRouteSenderMax);
  return s;
}

VaspClientKind ChooseVaspClient(const VaspRouteSettings& s) {
  if (s.server.empty()) return VaspClientKind::kNone;
  const std::string_view protocol = s.protocol;
  if (platform::EqualsNoCase(protocol, "MM7")) {
    if (s.anny_way) return VaspClientKind::kAnnyWay;
    if (s.logica_cmg) return VaspClientKind::kLogicaCMG;
    if (!s.first_hop && s.php_multipart_post) return VaspClientKind::kPHPMultipartPost;
    return VaspClientKind::kMM7;
  }
  if (platform::EqualsNoCase(protocol, "MM4")) return VaspClientKind::kMM4;
  if (platform::EqualsNoCase(protocol, "MM1")) return VaspClientKind::kMM1;
  if (platform::EqualsNoCase(protocol, "EAIF")) return VaspClientKind::kEAIF;
  if (platform::EqualsNoCase(protocol, "EricssonMM7")) return VaspClientKind::kEricssonMM7;
  return VaspClientKind::kNone;
}

// ---- Outcomes ----

void VaspRecipientSent(VaspBatch& batch, size_t index, uint32_t size, std::string_view peer_id) {
  const std::string& recipient = RecipientAt(batch, index);
  if (!peer_id.empty()) AddMM7MessageIDTracking(peer_id, batch.entry.message_id);
  WriteRelayLog("MMSOUT", RouteTag(batch), batch.sender, recipient, "OK", batch.entry.file_name,
                size);
  CountVASPOutMessages(batch.worker.route, 1, false);
  FinishRecipient(batch, index);
  MMSOutAccountingEvent(batch.sender, recipient, batch.entry.message_id, size, batch.worker.route);
}

void VaspRecipientRejected(VaspBatch& batch, size_t index, uint32_t size, std::string_view subject,
                           std::string_view reason) {
  const std::string& recipient = RecipientAt(batch, index);
  // A VASP's message is reported to the VASP, naming its sender as the
  // message named it (not as the route may have been told).
  const bool vasp = !batch.entry.submitter.empty();
  WriteDeliveryReportMessage(vasp ? batch.entry.sender_address : batch.sender,
                             recipient + "/TYPE=PLMN", batch.entry.message_id, subject, "Rejected",
                             reason.substr(0, kVaspRejectReasonMax),
                             AsksForDeliveryReport(batch.entry.message), batch.entry.submitter);
  FinishRecipient(batch, index);
  WriteRelayLog("MMSOUT", RouteTag(batch), batch.sender, recipient, "FAILED", batch.entry.file_name,
                size);
  MMSOutFailedAccountingEvent(batch.sender, recipient, batch.entry.message_id, size,
                              batch.worker.route);
}

void VaspReportSent(VaspBatch& batch, size_t index, uint32_t size) {
  const std::string& recipient = RecipientAt(batch, index);
  FinishRecipient(batch, index);
  WriteRelayLog("MMSOUT-DeliveryReport", RouteTag(batch), recipient, batch.sender, "OK",
                batch.entry.file_name, size);
  CountVASPOutMessages(batch.worker.route, 1, false);
}

void VaspReportDropped(VaspBatch& batch, size_t index) {
  const std::string& recipient = RecipientAt(batch, index);
  FinishRecipient(batch, index);
  WriteRelayLog("MMSOUT-DeliveryReport", RouteTag(batch), batch.sender, recipient, "FAILED",
                batch.entry.file_name, kDroppedReportSize);
}

void VaspMarkRetry(VaspBatch& batch, std::string_view reason) {
  if (!reason.empty()) WriteDebugLogRelay(kWorkerLog, reason);
  batch.worker.retry = true;
}

void VaspContentUnreadable(VaspBatch& batch, std::string_view reason) {
  const std::vector<std::string>& recipients = batch.entry.recipients;
  WriteDebugLogRelay(kWorkerLog, std::string(reason) + ": " + batch.entry.file_name +
                                     " is not sent to its recipients on route " +
                                     batch.worker.route);
  if (batch.first >= recipients.size()) return;
  const size_t last = std::min(batch.last, recipients.size() - 1);
  const std::string subject = GetVaspSubject(batch.entry.message);
  const auto size = static_cast<uint32_t>(batch.entry.message.size());
  for (size_t i = batch.first; i <= last; ++i)
    VaspRecipientRejected(batch, i, size, subject, reason);
}

std::optional<size_t> OpenVaspBatch(VaspBatch& batch) {
  const ClaimedVaspEntry& e = batch.entry;
  if (batch.first >= e.recipients.size()) return std::nullopt;
  if (IsMmsReportType(e.message_type)) {
    VaspReportDropped(batch, batch.first);
    return std::nullopt;
  }
  return std::min(batch.last, e.recipients.size() - 1);
}

std::vector<std::string> VaspBatchRecipients(const VaspBatch& batch, size_t last) {
  const std::vector<std::string>& r = batch.entry.recipients;
  return std::vector<std::string>(r.begin() + static_cast<std::ptrdiff_t>(batch.first),
                                  r.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

// ---- Pieces of the worker ----

std::vector<std::string> ParseMM1Recips(std::span<const uint8_t> pdu) {
  std::vector<std::string> lines;
  WalkMmsHeaders(pdu, [&](uint8_t field, const uint8_t* value, const uint8_t* next) {
    const char* prefix = nullptr;
    if (field == 0x97) prefix = "TO:";
    if (field == 0x82) prefix = "CC:";
    if (field == 0x81) prefix = "BCC:";
    if (prefix == nullptr) return;
    const std::optional<MmsEncodedString> text =
        ReadMmsEncodedString(std::span<const uint8_t>(value, static_cast<size_t>(next - value)));
    if (!text) return;
    std::string line = prefix + std::string(CutAtTypeNoCase(text->text));
    if (line.size() > kMm1RecipLineMax) line.resize(kMm1RecipLineMax);
    WriteDebugLogRelay("ParseMM1Recips", line);
    lines.push_back(std::move(line));
  });
  return lines;
}

std::string GetVaspSubject(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> field;
  std::string subject;
  if (FindMmsHeader(pdu, 0x96, field, pdu.size()) && field.size() > 2) {
    if (std::optional<MmsEncodedString> value =
            ReadMmsEncodedString(std::span<const uint8_t>(field).subspan(1))) {
      subject = std::move(value->text);
      if (value->has_charset) {
        std::string name(CharsetCodeToName(value->charset));
        ConvertCharsetToUtf8(name, subject);
      }
    }
  }
  if (subject.empty()) subject = TranslateMultimediaMessage(kVaspSubjectMax + 1);
  subject.resize(Utf8CutLength(subject, kVaspSubjectMax));
  return subject;
}

void EmbedSenderAddress(std::string_view sender, std::string& subject) {
  if (!IsTrueSetting(RelayIniString("PLENKO", "EmbedSenderAddressEnabled", "", 100))) {
    std::string ini = Relay().ini_path;
    if (ini.empty()) ini = ProgramDirSlash() + "PLENKO.INI";
    platform::WriteProfileString(ini, "PLENKO", "EmbedSenderAddressEnabled",
                                 std::string_view("Yes"));
  }
  std::string copy = subject.substr(0, kVaspSubjectMax);
  const size_t mark = FindTextNoCase(copy, "(FM:");
  if (mark != std::string::npos) {
    std::string before = copy.substr(0, mark);
    std::string prefix;
    if (before.size() <= 5) {
      prefix = before;
      TrimTrailingWhitespace(prefix);
    }
    size_t rest_at = copy.find(')', mark);
    rest_at = rest_at == std::string::npos ? copy.size() : rest_at + 1;
    while (rest_at < copy.size() && copy[rest_at] == ' ') ++rest_at;
    const std::string rest = copy.substr(rest_at);
    if (!prefix.empty() && FindTextNoCase(rest, prefix) == 0) {
      copy = rest;
    } else {
      copy = before + rest;
    }
  }
  std::string domain = RelayIniString("PLENKO", "EmbedSenderDefaultDomain", "", 100);
  if (domain.empty()) domain = RelayIniString("PLENKO", "DomainName", "", 100);
  std::string who(sender);
  const size_t at = who.find('@');
  if (at != std::string::npos && !domain.empty() &&
      platform::EqualsNoCase(std::string_view(who).substr(at + 1), domain)) {
    who.resize(at);
  }
  std::string result = "(FM:" + who;
  if (result.size() > 39) result.resize(39);
  result += ")";
  if (result.size() < 40) {
    result += ' ';
    if (result.size() < 40) result += copy.substr(0, Utf8CutLength(copy, 40 - result.size()));
  }
  subject = result;
}

VaspRetryGate CheckVaspRetryGate(uint32_t retry_count, std::string_view last_retry_time,
                                 std::string_view first_attempt_time, uint32_t max_attempts,
                                 platform::SystemTime now) {
  if (retry_count == 0) return VaspRetryGate::kProceed;
  using std::chrono::minutes;
  const platform::LocalTime first = ParseTimestamp(first_attempt_time);
  if (!first_attempt_time.empty() && first.year > 2000) {
    const bool by_count = max_attempts != 0 && retry_count > max_attempts;
    const bool by_age = now > platform::FromLocalTime(first) + minutes(kVaspGiveUpAfterMinutes) &&
                        retry_count > kVaspGiveUpMinRetries;
    if (by_count || by_age) return VaspRetryGate::kGiveUp;
  }
  const platform::LocalTime last = ParseTimestamp(last_retry_time);
  const uint32_t wait = std::min(retry_count, kVaspRetryWaitMaxMinutes);
  if (now < platform::FromLocalTime(last) + minutes(wait)) return VaspRetryGate::kWait;
  return VaspRetryGate::kProceed;
}

bool VaspRecipientBelongsToRoute(std::string_view value, std::string_view route,
                                 std::string_view routing_sender, std::string& address) {
  value = value.substr(0, kVaspRecipientValueMax);
  const size_t type_at = FindTextNoCase(value, kTypeMark);
  address.assign(type_at == std::string_view::npos ? value : value.substr(0, type_at));
  if (type_at != std::string_view::npos) {
    const std::string_view from_type = value.substr(type_at);
    if (FindTextNoCase(from_type, kVaspTypeMark) == 0) {
      return RouteListNames(from_type.substr(std::string_view(kVaspTypeMark).size()), route);
    }
  }
  std::string chosen;
  return CheckOutboundRouting(routing_sender, address, route, false, true, chosen);
}

std::string VaspSenderTowardRoute(const ClaimedVaspEntry& entry,
                                  const VaspRouteSettings& settings) {
  if (!settings.force_sender_address && !entry.sender_address.empty()) {
    return entry.sender_address;
  }
  std::string sender = settings.sender_address.substr(0, kVaspRouteSenderMax);
  AppendPlmnType(sender);
  return sender;
}

std::string GetVASPQLockFileName(std::string_view route, uint32_t thread_index) {
  const std::string dir = VaspRouteDirectory(route);
  if (thread_index == 0) return dir + "VASPQ.LCK";
  return dir + StringPrintf("VASPQ%u.LCK", thread_index);
}

std::string VaspQueueDirectory() {
  std::string dir = GetVASPQueueDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

bool MoveVaspEntryToError(const std::string& queue_dir, const std::string& mms_name) {
  const std::string error_dir =
      queue_dir + platform::FindNameNoCase(queue_dir, "ERROR").value_or("ERROR") + "/";
  platform::EnsureDirectory(error_dir);
  const size_t dot = mms_name.rfind('.');
  const std::string ini_name =
      (dot == std::string::npos ? mms_name : mms_name.substr(0, dot)) + ".INI";
  if (!platform::RenameFileShared(queue_dir + mms_name, error_dir + mms_name, false)) return false;
  const std::string ini = platform::FindNameNoCase(queue_dir, ini_name).value_or(ini_name);
  platform::RenameFileShared(queue_dir + ini, error_dir + ini, false);
  return true;
}

void GiveUpVaspEntry(const VaspWorkerState& worker, const std::string& queue_dir,
                     const std::string& mms_name, const std::string& ini_path,
                     uint32_t retry_count) {
  // What the reports need is read before the files move.
  std::string sender =
      platform::GetProfileString(ini_path, "Routing", "SenderAddress", "", kVaspEntryFieldMax + 1);
  AppendPlmnType(sender);
  const std::string message_id =
      platform::GetProfileString(ini_path, "Routing", "MessageID", "", kVaspEntryFieldMax + 1);
  const std::string submitter =
      platform::GetProfileString(ini_path, "Routing", "SubmitUser", "", kVaspEntryFieldMax + 1);
  const std::vector<std::pair<std::string, std::string>> recipients =
      platform::GetProfileSection(ini_path, "Recipients");
  std::vector<uint8_t> message;
  if (std::optional<platform::ShareFile> file =
          platform::ShareFile::OpenRead(queue_dir + mms_name)) {
    if (std::optional<std::string> bytes = file->ReadWhole(kVaspMessageMax)) {
      message.assign(bytes->begin(), bytes->end());
    }
  }
  if (!MoveVaspEntryToError(queue_dir, mms_name)) return;  // tried again next pass

  const std::string text =
      StringPrintf("Outbound route %s:  giving up on %s after %u attempts, moved to ERROR",
                   worker.route.c_str(), mms_name.c_str(), static_cast<unsigned>(retry_count));
  WriteDebugLogRelay(kWorkerLog, text);
  ReportServiceEvent(kAlertError, text);
  const bool report_asked = AsksForDeliveryReport(message);
  const std::string subject = report_asked ? GetVaspSubject(message) : std::string();
  const std::string reason =
      StringPrintf("Not delivered after %u attempts", static_cast<unsigned>(retry_count));
  for (const auto& [key, value] : recipients) {
    if (value.empty()) continue;
    const std::string recipient(CutAtTypeNoCase(value));
    WriteRelayLog("MMSOUT", "VASP:" + worker.route, sender, recipient, "FAILED", mms_name,
                  static_cast<uint32_t>(message.size()));
    if (report_asked && (!sender.empty() || !submitter.empty())) {
      WriteDeliveryReportMessage(sender, recipient + "/TYPE=PLMN", message_id, subject, "Rejected",
                                 reason, true, submitter);
    }
  }
}

// ---- One entry ----

namespace {

void SendBatch(VaspBatch& batch, VaspClientKind kind) {
  VaspQueueServices& services = VaspServices();
  VaspBatchClient client;
  switch (kind) {
    case VaspClientKind::kMM7:
      client = SendMM7Batch;
      break;
    case VaspClientKind::kEricssonMM7:
      client = SendEricssonMM7Batch;
      break;
    case VaspClientKind::kLogicaCMG:
      client = SendLogicaCMGBatch;
      break;
    case VaspClientKind::kAnnyWay:
      client = SendAnnyWayBatch;
      break;
    case VaspClientKind::kMM4:
      client = services.mm4;
      break;
    case VaspClientKind::kMM1:
      client = services.mm1;
      break;
    case VaspClientKind::kEAIF:
      client = services.eaif;
      break;
    case VaspClientKind::kPHPMultipartPost:
      client = services.form_post;
      break;
    case VaspClientKind::kNone:
      break;
  }
  if (!client) {
    VaspMarkRetry(batch, "Unable to route message for VASP " + batch.worker.route);
    return;
  }
  client(batch);
}

void WriteRetryMark(VaspWorkerState& worker, const std::string& ini, const std::string& name) {
  WriteDebugLogRelay(kWorkerLog, "Outbound route " + worker.route + ":  setting retry for " + name);
  const uint32_t count =
      ParseCount(platform::GetProfileString(ini, "Routing", "RetryCount", "", 32));
  const std::string now = FormatLocalTimestamp(platform::LocalNow());
  platform::WriteProfileString(ini, "Routing", "RetryCount",
                               std::string_view(StringPrintf("%u", count + 1)));
  platform::WriteProfileString(ini, "Routing", "LastRetryTime", std::string_view(now));
  if (platform::GetProfileString(ini, "Routing", "FirstAttemptTime", "", 64).empty()) {
    platform::WriteProfileString(ini, "Routing", "FirstAttemptTime", std::string_view(now));
  }
}

}  // namespace

void ProcessVaspQueueEntry(VaspWorkerState& worker, const std::string& queue_dir,
                           const std::string& mms_name, uint32_t max_attempts) {
  worker.retry = false;
  const size_t dot = mms_name.rfind('.');
  const std::string ini_name =
      (dot == std::string::npos ? mms_name : mms_name.substr(0, dot)) + ".INI";
  const std::string ini_path =
      queue_dir + platform::FindNameNoCase(queue_dir, ini_name).value_or(ini_name);

  // Retry gate.
  const uint32_t retry_count =
      ParseCount(platform::GetProfileString(ini_path, "Routing", "RetryCount", "", 32));
  if (retry_count != 0) {
    const VaspRetryGate gate = CheckVaspRetryGate(
        retry_count, platform::GetProfileString(ini_path, "Routing", "LastRetryTime", "", 64),
        platform::GetProfileString(ini_path, "Routing", "FirstAttemptTime", "", 64), max_attempts,
        platform::Now());
    if (gate == VaspRetryGate::kGiveUp) {
      GiveUpVaspEntry(worker, queue_dir, mms_name, ini_path, retry_count);
      return;
    }
    if (gate == VaspRetryGate::kWait) return;
  }

  // Claim.
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(queue_dir + mms_name);
  if (!file) return;

  ClaimedVaspEntry entry;
  entry.queue_dir = queue_dir;
  entry.file_name = mms_name;
  entry.ini_path = ini_path;
  VaspRouteSettings settings;
  VaspBatch batch{worker, entry, settings, 0, 0, {}};

  const std::optional<uint64_t> size = file->Size();
  if (!size) {
    VaspMarkRetry(batch, "message file access error");
  } else if (*size > kVaspMessageMax) {
    VaspMarkRetry(batch, "memory allocation error");
  } else {
    std::optional<std::string> bytes = file->ReadWhole(kVaspMessageMax);
    if (!bytes) {
      VaspMarkRetry(batch, "message file access error");
    } else {
      entry.message.assign(bytes->begin(), bytes->end());
    }
  }

  if (!worker.retry) {
    entry.message_id =
        platform::GetProfileString(ini_path, "Routing", "MessageID", "", kVaspEntryFieldMax + 1);
    if (entry.message_id.empty()) {
      const uint32_t a = NextMessageIdRelay();
      const uint32_t b = NextMessageIdRelay();
      entry.message_id = StringPrintf("%08X.%08X@%s", a, b, GetOwnHostName().c_str());
    }
    entry.sender_address = platform::GetProfileString(ini_path, "Routing", "SenderAddress", "",
                                                      kVaspEntryFieldMax + 1);
    AppendPlmnType(entry.sender_address);
    entry.submitter =
        platform::GetProfileString(ini_path, "Routing", "SubmitUser", "", kVaspEntryFieldMax + 1);
    entry.route_by_sender = platform::GetProfileString(ini_path, "Routing", "RouteBySender", "",
                                                       kVaspEntryFieldMax + 1);
    entry.message_type = GetMMSMessageType(entry.message);

    // The recipients, bounded like one section read.
    std::vector<std::pair<std::string, std::string>> lines;
    size_t total = 0;
    for (auto& line : platform::GetProfileSection(ini_path, "Recipients")) {
      total += line.first.size() + line.second.size() + 2;
      if (total > kVaspRecipientsSectionMax) break;
      lines.push_back(std::move(line));
    }
    if (lines.empty()) {
      platform::DeleteFileShared(ini_path);
      file->DeleteAndClose();
      return;
    }

    entry.mm1_recips = ParseMM1Recips(entry.message);
    WriteDebugLogRelay(kWorkerLog,
                       StringPrintf("mm1RecipArray count = %zu", entry.mm1_recips.size()));

    const std::string_view routing_sender =
        entry.route_by_sender.empty() ? entry.sender_address : entry.route_by_sender;
    for (const auto& [key, value] : lines) {
      std::string address;
      if (VaspRecipientBelongsToRoute(value, worker.route, routing_sender, address)) {
        entry.recipients.push_back(std::move(address));
        entry.keys.push_back(key);
      }
    }
    if (entry.recipients.empty()) return;
    WriteDebugLogRelay(kWorkerLog, StringPrintf("recipArray count = %zu", entry.recipients.size()));

    settings = ReadVaspRouteSettings(worker.route);
    const VaspClientKind kind = ChooseVaspClient(settings);
    const std::string server = settings.server;
    const size_t count = entry.recipients.size();
    const size_t step = settings.max_recips == 0 ? 1 : settings.max_recips;
    batch.sender = VaspSenderTowardRoute(entry, settings);
    for (size_t start = 0; start < count && !RelayStopping(); start += step) {
      settings.server = server;
      batch.first = start;
      batch.last = std::min(start + step, count) - 1;
      SendBatch(batch, kind);
    }
  }

  if (worker.retry) WriteRetryMark(worker, ini_path, mms_name);
  file->Close();
}

// ---- Passes, workers and the scheduler ----

bool RunVaspQueuePass(VaspWorkerState& worker) {
  const uint32_t max_attempts =
      ParseCount(RelayIniString("PLENKO", "VASPQRetryMaxAttempts", "", 32));
  const uint32_t wanted = RouteThreadCount(RouteIniPath(worker.route));
  if (worker.thread_index >= wanted) return false;
  worker.finished = 0;
  const std::string queue_dir = VaspQueueDirectory();
  for (const auto& e : platform::ListDirectory(queue_dir, "*.MMS")) {
    if (RelayStopping()) break;
    if (e.is_directory) continue;
    ProcessVaspQueueEntry(worker, queue_dir, e.name, max_attempts);
  }
  return true;
}

VaspQueueServices& VaspServices() {
  static VaspQueueServices services;
  return services;
}

namespace {

void RunSmsRouteListener(const VaspWorkerState& worker) {
  const std::string ini = RouteIniPath(worker.route);
  const std::string port_text = IniText(ini, "ServerPort", kShortSettingMax, "MMSSMS");
  const uint32_t port = ParseCount(port_text);
  if (port == 0 || port > 65535) return;
  platform::TcpListener::Error error;
  std::optional<platform::TcpListener> listener = platform::TcpListener::Listen(
      GetBindAddressTextRelay(), static_cast<uint16_t>(port), 100, &error);
  if (!listener) {
    if (error.step == platform::TcpListener::Step::kSocket) {
      WriteDebugLogRelay(kWorkerLog, "Error opening socket");
    } else if (error.step == platform::TcpListener::Step::kBind) {
      WriteDebugLogRelay(kWorkerLog, StringPrintf("Error %d from socket bind", error.code));
    } else {
      WriteDebugLogRelay(kWorkerLog, StringPrintf("Error %d from socket listen", error.code));
    }
    return;
  }
  WriteDebugLogRelay(
      kWorkerLog, StringPrintf("Web interface for MMS message retrieval started on port %u", port));
  auto shared = std::make_shared<platform::TcpListener>(std::move(*listener));
  auto& start = VaspServices().start_mms_sms_link;
  if (!start || !start(shared)) {
    WriteDebugLogRelay(kWorkerLog, "Error starting thread");
    shared->Close();
    return;
  }
  int64_t since_check = 0;
  while (!RelayStopping()) {
    platform::SleepFor(platform::Millis(kSmsListenerTickMs), &Relay().stop);
    since_check += kSmsListenerTickMs;
    if (since_check < kSmsListenerRecheckMs) continue;
    since_check = 0;
    const std::string protocol = IniText(ini, "Protocol", kShortSettingMax);
    const uint32_t now_port = ParseCount(IniText(ini, "ServerPort", kShortSettingMax, "MMSSMS"));
    if (!platform::EqualsNoCase(protocol, "SMS") || now_port != port) {
      shared->Close();
      return;
    }
  }
}

}  // namespace

void RunVaspWorker(std::string_view argument) {
  VaspWorkerState worker;
  const size_t comma = argument.find(',');
  worker.route = std::string(argument.substr(0, comma));
  if (comma != std::string_view::npos) worker.thread_index = ParseCount(argument.substr(comma + 1));
  WriteDebugLogRelay(kWorkerLog, "Thread started");

  std::optional<platform::ShareFile> lock = platform::ShareFile::Open(
      GetVASPQLockFileName(worker.route, worker.thread_index), platform::FileAccess::kReadWrite,
      platform::kShareRead, platform::FileDisposition::kCreateAlways, true);
  if (lock) {
    const std::string protocol = IniText(RouteIniPath(worker.route), "Protocol", kShortSettingMax);
    if (platform::EqualsNoCase(protocol, "SMS")) {
      RunSmsRouteListener(worker);
    } else {
      while (!RelayStopping()) {
        if (!RunVaspQueuePass(worker)) break;
        if (RelayStopping()) break;
        if (worker.finished != 0) {
          platform::SleepFor(platform::Millis(kVaspBusyPassSleepMs), &Relay().stop);
          continue;
        }
        const bool held = worker.dial_up.modem != nullptr;
        if (held && VaspServices().idle_pass) VaspServices().idle_pass(worker);
        if (held && worker.dial_up.modem == nullptr) continue;
        platform::SleepFor(platform::Millis(kVaspIdlePassSleepMs), &Relay().stop);
      }
    }
    if (VaspServices().worker_end) VaspServices().worker_end(worker);
    lock->Close();
  }
  WriteDebugLogRelay(kWorkerLog, "Thread ended");
}

void ThreadProcessVASPQ(std::string argument) {
  RunVaspWorker(argument);
}

namespace {

// The route's ThreadCount for the scheduler: a value that cannot be used is
// reported once, until the route's setting changes.
uint32_t ScheduledThreadCount(const std::string& route) {
  static std::mutex lock;
  static std::map<std::string, std::string> reported;  // route -> setting
  const std::string path = RouteIniPath(route);
  const std::string text = IniText(path, "ThreadCount", kShortSettingMax);
  const long count = WorkerCount(text);
  std::lock_guard<std::mutex> hold(lock);
  auto it = reported.find(route);
  if (it != reported.end() && it->second == text) return static_cast<uint32_t>(count);
  reported[route] = text;
  const std::string key = "VASPOUT/" + route + "/VASP.INI [VASP] ThreadCount";
  return static_cast<uint32_t>(ReportedWorkerCount(key, text));
}

}  // namespace

void StartMissingVaspWorkers(const std::function<bool(std::string)>& start) {
  const std::string out = VaspOutDirectory();
  for (const auto& e : platform::ListDirectory(out, "*")) {
    if (!e.is_directory || e.name.empty() || e.name[0] == '.') continue;
    const uint32_t count = ScheduledThreadCount(e.name);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string lock = GetVASPQLockFileName(e.name, i);
      if (FileExists(lock)) {
        platform::DeleteFileShared(lock);
        if (FileExists(lock)) continue;
      }
      start(i == 0 ? e.name : e.name + "," + std::to_string(i));
    }
  }
}

void ThreadStartVASPQ() {
  WriteDebugLogRelay(kSchedulerLog, "Thread started");
  while (!RelayStopping()) {
    StartMissingVaspWorkers([](std::string argument) {
      return StartGatewayThread(
          [arg = std::move(argument)]() mutable { ThreadProcessVASPQ(std::move(arg)); });
    });
    platform::SleepFor(platform::Millis(kVaspSchedulerPeriodMs), &Relay().stop);
  }
  WriteDebugLogRelay(kSchedulerLog, "Thread ended");
}

}  // namespace gw
