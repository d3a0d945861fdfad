#include "links/mms_handover.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/alerts.h"
#include "core/debug_log.h"
#include "core/group_commit.h"
#include "core/connect_to_host.h"
#include "core/http_message.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "links/mms_decode.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr const char* kEmbedLog = "CheckEmbedSenderAddress";
constexpr const char* kVaspLog = "RouteInboundMMSToVASP";
constexpr const char* kEmailLog = "RouteInboundMMSToEMail";
constexpr uint8_t kMessageTypeField = 0x8C;
constexpr uint8_t kDeliveryInd = 0x86;
constexpr uint8_t kRetrieveConf = 0x84;
constexpr uint32_t kUtf8Charset = 106;
constexpr size_t kRelaySettingMax = 1023;

bool HasSmtpLogin(const std::string& account) {
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return false;
  SmsAccountRecord record{};
  const bool found = SMSFindUserRecord(handle, account.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found && record.EnableSmtpLogin != 0;
}

std::string FieldText(const std::vector<uint8_t>& field, size_t from) {
  std::string s;
  for (size_t i = from; i < field.size() && field[i] != 0; ++i) s += static_cast<char>(field[i]);
  return s;
}

// The message type of the message, else of the notification; 0 when neither
// has one.
uint8_t MessageType(Bytes notification, Bytes message) {
  std::vector<uint8_t> field;
  if ((FindMmsHeader(message, kMessageTypeField, field, 2) ||
       FindMmsHeader(notification, kMessageTypeField, field, 2)) &&
      field.size() == 2) {
    return field[1];
  }
  return 0;
}

// The sender of a From field: Value-length, Address-present and an address
// (a text, or charset and text). Empty for the Insert-address token or any
// other form.
std::string SenderAddress(const std::vector<uint8_t>& field) {
  if (field.size() < 3) return {};
  const uint8_t* p = field.data() + 1;
  const uint8_t* const end = field.data() + field.size();
  uint32_t length = *p;
  if (length > 0x1F) return {};
  ++p;
  if (length == 0x1F && !DecodeUintvar(p, end, length)) return {};
  if (length > static_cast<size_t>(end - p)) return {};
  const uint8_t* const value_end = p + length;
  if (p >= value_end || *p++ != 0x80 || p >= value_end) return {};
  if (*p >= 0x20) return FieldText(std::vector<uint8_t>(p, value_end), 0);
  // An address with a charset: Value-length, charset, text.
  uint32_t inner = *p++;
  if (inner == 0x1F && !DecodeUintvar(p, value_end, inner)) return {};
  if (inner > static_cast<size_t>(value_end - p)) return {};
  const uint8_t* const inner_end = p + inner;
  uint32_t charset = 0;
  if (!DecodeWspIntegerValue(p, inner_end, charset)) return {};
  const std::string text = FieldText(std::vector<uint8_t>(p, inner_end), 0);
  if (charset == kUtf8Charset) return text;
  return "?" + std::string(CharsetCodeToName(charset)) + "?" + text;
}

std::string RelayString(const char* key, const char* def, size_t max) {
  return RelayIniString("PLENKO", key, def, max + 1);
}

}  // namespace

std::string ResolveMmsRouting(std::string_view routing_in) {
  std::string routing(routing_in);
  if (FindTextNoCase(routing, "localuser:") == 0) {
    const std::string account = routing.substr(10);
    std::string domain = RelayString("DomainName", "", kRelaySettingMax);
    if (domain.empty()) domain = RelayString("HostName", kDefaultRelayHostName, kRelaySettingMax);
    if (!account.empty() && !domain.empty() && HasSmtpLogin(account)) {
      return account + "@" + domain;
    }
    return {};
  }
  if (routing.empty() || routing.find('@') != std::string::npos) return routing;
  // A route name must name a directory of VASPOUT, nothing outside it.
  if (SafeFileName(routing) != routing) return {};
  const std::string vasp_ini = ProgramDirectory() + "VASPOUT/" + routing + "/VASP.INI";
  if (platform::GetProfileString(vasp_ini, "VASP", "Protocol", "", kRelaySettingMax + 1).empty()) {
    return {};
  }
  return routing;
}

void CheckEmbedSenderAddress(Bytes message, std::string& routing) {
  if (!IsTrueSetting(RelayString("EmbedSenderAddressEnabled", "", 50))) return;
  std::vector<uint8_t> field;
  if (!FindMmsHeader(message, 0x96, field, kMmsHeaderBlockMax) || field.size() < 2) return;
  std::string subject;
  const uint8_t* p = field.data() + 1;
  const uint8_t* const end = field.data() + field.size();
  if (*p >= 0x20 && *p < 0x80) {
    subject = FieldText(field, 1);
  } else if (*p <= 0x1F) {
    uint32_t length = *p++;
    if (length == 0x1F && !DecodeUintvar(p, end, length)) return;
    if (length > static_cast<size_t>(end - p)) return;
    const uint8_t* const value_end = p + length;
    uint32_t charset = 0;
    if (!DecodeWspIntegerValue(p, value_end, charset)) return;
    subject = FieldText(std::vector<uint8_t>(p, value_end), 0);
  }
  if (subject.size() > kEmbedSubjectMax) subject.resize(kEmbedSubjectMax);
  WriteDebugLog(kEmbedLog, subject);
  size_t pos = FindTextNoCase(subject, "(FM:");
  if (pos == std::string::npos) return;
  pos += 4;
  while (pos < subject.size() && subject[pos] == ' ') ++pos;
  std::string address;
  while (pos < subject.size() && static_cast<unsigned char>(subject[pos]) > 0x20 &&
         subject[pos] != ')' && address.size() < kMmsRoutingMax) {
    address += subject[pos++];
  }
  if (address.empty()) return;
  if (address.find('@') == std::string::npos) {
    std::string domain = RelayString("EmbedSenderDefaultDomain", "", kEmbedDomainMax);
    if (domain.empty()) domain = RelayString("DomainName", "", kEmbedDomainMax);
    if (!domain.empty()) {
      address += "@" + domain;
      if (address.size() > kMmsRoutingMax + 1) address.resize(kMmsRoutingMax + 1);
    }
  }
  routing = address;
}

std::string ReplaceAddressRoute(std::string_view address, std::string_view route) {
  const size_t type = FindTextNoCase(address, "/TYPE=");
  if (type == std::string::npos) return std::string(address);
  return std::string(address.substr(0, type + 6)) + "VASP:" + std::string(route);
}

bool RouteInboundMMSToVASP(std::string_view routing, std::string_view to_in, Bytes notification,
                           Bytes message) {
  std::string to(to_in.substr(0, kMmsToValueMax));
  if (routing.find('@') != std::string_view::npos) {
    WriteDebugLog(kEmailLog, StringPrintf("Routing inbound MMS to e-mail address:  %s",
                                          std::string(routing).c_str()));
    return RouteInboundMMSToEMail(routing, notification, message);
  }
  const uint8_t type = MessageType(notification, message);
  const bool delivery_report = type == 0 || type == kDeliveryInd;
  WriteDebugLog(kVaspLog,
                StringPrintf("Routing inbound MMS to VASP:  %s", std::string(routing).c_str()));

  const std::string dir = ProgramDirectory() + "VASPQ/";
  platform::EnsureDirectory(dir);
  std::optional<platform::ShareFile> pdu = CreateUniqueFileClaimed(
      dir, "mms", std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!pdu) return false;

  SpoolText ini;
  std::string recipient;
  if (delivery_report && !to.empty()) {
    recipient = ReplaceAddressRoute(to, routing);
    to.clear();
  }
  std::vector<uint8_t> field;
  if (to.empty() && FindMmsHeader(message, 0x97, field, kMmsToValueMax + 2)) {
    to = FieldText(field, 1);
  }
  std::string sender;
  if (delivery_report) {
    sender = ReplaceAddressRoute(to, routing);
  } else {
    recipient = ReplaceAddressRoute(to, routing);
    if (FindMmsHeader(notification, 0x89, field, kMmsHeaderBlockMax) ||
        FindMmsHeader(message, 0x89, field, kMmsHeaderBlockMax)) {
      sender = SenderAddress(field);
    }
  }
  ini.Section("Recipients").Key("Recip1", recipient);
  if (!sender.empty()) ini.Section("Routing").Key("SenderAddress", sender);

  // The .ini is published whole while the .mms is still held, so the relay
  // never takes the entry without its recipients; the entry is handed over
  // only once both files are on stable storage. An entry that cannot be
  // written whole goes again, and the message is tried later.
  const std::string pdu_path = pdu->path();
  const std::string ini_path = pdu_path.substr(0, pdu_path.size() - 3) + "ini";
  std::optional<platform::NewFile> file = platform::NewFile::Create(dir);
  const bool queued =
      file && file->file().Write(ini.str()) && file->Publish(ini_path) &&
      SyncNewFiles({{pdu->fd(), dir.substr(0, dir.size() - 1), true},
                    {file->file().fd(), dir.substr(0, dir.size() - 1), true}});
  if (!queued) {
    WriteDebugLog(kVaspLog, StringPrintf("Error %d writing %s", errno, ini_path.c_str()));
    if (file && file->published()) file->file().DeleteAndClose();
    pdu->DeleteAndClose();
    return false;
  }
  pdu->Close();
  return true;
}

bool RouteInboundMMSToEMail(std::string_view address, Bytes notification, Bytes message) {
  if (MessageType(notification, message) != kRetrieveConf) return false;
  std::vector<uint8_t> block = {0x8C, 0x80};
  AppendMmsHeader(block, 0x98, notification, message);
  AppendMmsHeader(block, 0x8D, notification, message);
  if (block.size() + address.size() + 2 <= kMmsHeaderBlockMax) {
    block.push_back(0x97);
    block.insert(block.end(), address.begin(), address.end());
    block.push_back(0);
  }
  AppendMmsHeader(block, 0x89, notification, message);
  for (unsigned code = 0x81; code <= 0x98; ++code) {
    if (code == 0x83 || code == 0x84 || code == 0x89 || code == 0x8C || code == 0x8D ||
        code == 0x97 || code == 0x98) {
      continue;
    }
    AppendMmsHeader(block, static_cast<uint8_t>(code), notification, message);
  }
  AppendMmsHeader(block, kMmsContentTypeField, notification, message);
  const std::optional<size_t> body_offset = MmsBodyOffset(message);
  const Bytes body = body_offset ? message.subspan(*body_offset) : Bytes();

  int port = static_cast<int>(SettingNumber(RelayString("WebPort", "80", 50)));
  if (port <= 0 || port > 65535) port = 80;
  const std::string host = RelayString("IPAddress", "127.0.0.1", 99);
  platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  if (ConnectToHost(socket.fd(), host, port) != 0) {
    WriteDebugLog(kEmailLog, StringPrintf("Unable to connect to %s:%u", host.c_str(),
                                          static_cast<unsigned>(port)));
    return false;
  }
  auto send_all = [&](const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(socket.fd(), p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  const std::string request_line =
      StringPrintf("POST /%s=%s HTTP/1.0\r\n", kRelayInternalAccount, kRelayInternalPassword);
  const std::string type_line = "Content-type: application/vnd.wap.mms-message\r\n";
  const std::string length_line =
      StringPrintf("Content-length: %zu\r\n\r\n", block.size() + body.size());
  if (!send_all(request_line.data(), request_line.size()) ||
      !send_all(type_line.data(), type_line.size()) ||
      !send_all(length_line.data(), length_line.size()) ||
      !send_all(block.data(), block.size()) || !send_all(body.data(), body.size())) {
    WriteDebugLog(kEmailLog, "Invalid response from PLENKO");
    return false;
  }
  std::string answer;
  if (!ReadHttpRequest(socket.fd(), answer)) {
    WriteDebugLog(kEmailLog, "Invalid response from PLENKO");
    return false;
  }
  if (answer.empty()) return false;
  // The number behind the first word and its blanks: only 200 hands the
  // message over. An answer without a status number is no acceptance.
  size_t pos = answer.find_first_of(" \t\r\n");
  if (pos != std::string::npos) pos = answer.find_first_not_of(' ', pos);
  unsigned status = 0;
  bool digits = false;
  for (; pos < answer.size() && answer[pos] >= '0' && answer[pos] <= '9' && status < 100000;
       ++pos) {
    status = status * 10 + static_cast<unsigned>(answer[pos] - '0');
    digits = true;
  }
  if (digits && status == 200) return true;
  if (!digits) {
    WriteDebugLog(kEmailLog, "Invalid response from PLENKO");
  } else {
    WriteDebugLog(kEmailLog, StringPrintf("Error code %u from PLENKO", status));
  }
  return false;
}

}  // namespace gw
