#include "links/inbound_mms.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/alerts.h"
#include "core/connect_to_host.h"
#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/gateway_state.h"
#include "core/http_client.h"
#include "core/http_message.h"
#include "core/ini.h"
#include "core/link_section_name.h"
#include "core/mms_content.h"
#include "core/retry.h"
#include "core/strings.h"
#include "core/thread_start.h"
#include "core/wsp_values.h"
#include "links/mms_decode.h"
#include "links/mms_handover.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "wsp/varsk_api.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessInboundMMS";
constexpr size_t kAckPduMax = 2048;
// Widths kept of the link's WAP gateway and dial-up settings.
constexpr size_t kWapGatewayMax = 99;
constexpr size_t kApnMax = 149;
constexpr size_t kApnLoginMax = 99;
constexpr size_t kDialUpProfileMax = 99;
// X-Mms-Retrieve-Status of an m-retrieve-conf: Ok, and the first of the
// permanent errors (those from 0xC0 are transient).
constexpr uint8_t kRetrieveStatusField = 0x99;
constexpr uint8_t kRetrieveStatusOk = 0x80;
constexpr uint8_t kRetrieveStatusPermanent = 0xE0;

platform::LocalTime DefaultRecordTime() {
  platform::LocalTime t;
  t.year = 2000;
  t.month = 1;
  t.day = 1;
  return t;
}

// YYYYMMDDhhmmss; anything else reads as 2000-01-01 00:00:00.
platform::LocalTime ParseRecordTime(std::string_view text) {
  text = TrimTrailingWhitespace(text);
  if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return DefaultRecordTime();
  }
  auto number = [&](size_t from, size_t count) {
    int v = 0;
    for (size_t i = from; i < from + count; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  platform::LocalTime t;
  t.year = number(0, 4);
  t.month = number(4, 2);
  t.day = number(6, 2);
  t.hour = number(8, 2);
  t.minute = number(10, 2);
  t.second = number(12, 2);
  return t;
}

std::string FormatRecordTime(const platform::LocalTime& t) {
  return StringPrintf("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
}

// The value of a key line when the line begins with key (without regard to
// case).
bool KeyValue(std::string_view line, std::string_view key, std::string_view& value) {
  if (line.size() < key.size() || !platform::EqualsNoCase(line.substr(0, key.size()), key)) {
    return false;
  }
  value = line.substr(key.size());
  return true;
}

// Splits the text into lines (CR LF, LF or CR ended); each with its offset
// behind the line end.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && text[end] == '\r' && next < text.size() &&
        text[next] == '\n') {
      ++next;
    }
    if (end == std::string_view::npos) end = text.size();
    if (!f(text.substr(pos, end - pos), pos, next)) return;
    pos = next;
  }
}

// The host part and path of MMSURL with its scheme removed: split at the
// first '/' (or, without one, the first '\').
void SplitMmsUrl(std::string_view url, std::string& host, std::string& path) {
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) slash = url.find('\\');
  host = std::string(url.substr(0, slash));
  path = slash == std::string_view::npos ? std::string() : std::string(url.substr(slash + 1));
}

std::string StripScheme(std::string url) {
  if (FindTextNoCase(url, "http://") == 0) return url.substr(7);
  if (FindTextNoCase(url, "https://") == 0) return url.substr(8);
  return url;
}

// Posts the acknowledgement straight to the MMS server; failures are
// silent.
void SendAcknowledgement(const std::string& mms_url, const std::vector<uint8_t>& pdu) {
  std::string host_part;
  std::string path;
  SplitMmsUrl(mms_url, host_part, path);
  std::string host;
  int port = 80;
  SplitHostPort(host_part, host, port);
  if (port <= 0 || port > 65535) return;
  platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() || ConnectToHost(socket.fd(), host, port) != 0) return;
  std::string request = StringPrintf(
      "POST /%s HTTP/1.0\r\nHost: %s\r\nContent-length: %zu\r\n"
      "Content-type: application/vnd.wap.mms-message\r\n"
      "Accept: application/vnd.wap.mms-message\r\n\r\n",
      path.c_str(), host_part.c_str(), pdu.size());
  DumpPacket(kLogName, std::span<const uint8_t>(
                           reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  DumpPacket(kLogName, pdu);
  request.append(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent,
                             MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  ReadHttpRequest(socket.fd(), answer);
  DumpPacket(kLogName, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()),
                                                answer.size()));
}

struct Attempt {
  bool retry = false;
  bool give_up = false;
  bool handled = false;
};

void Log(const std::string& text) {
  WriteDebugLog(kLogName, text);
}

// The settings of the road through a WAP gateway: read only for a record of
// a link while the WSP library is there.
struct WapRoad {
  std::string gateway;  // WAPGatewayIP: "" fetches over plain HTTP
  DialUpRequest dial;
};

WapRoad ReadWapRoad(const std::string& section) {
  WapRoad road;
  road.gateway = GatewayIniString(section, "WAPGatewayIP", "", kWapGatewayMax + 1);
  road.dial.apn = GatewayIniString(section, "APN", "", kApnMax + 1);
  road.dial.login = GatewayIniString(section, "APNLogin", "", kApnLoginMax + 1);
  road.dial.password = GatewayIniString(section, "APNPass", "", kApnLoginMax + 1);
  if (IsTrueSetting(GatewayIniString(section, "UseDial", "", 50))) {
    road.dial.profile = GatewayIniString(section, "DialUpProfile", "", kDialUpProfileMax + 1);
    road.dial.use_modem = GatewayIniString(section, "UseModem", "", kDialUpProfileMax + 1);
  }
  return road;
}

// The hand-over of a fetched message (routing first, else storing).
void HandOver(const MmsInQueueRecord& record, std::string& routing,
              std::span<const uint8_t> message, Attempt& attempt) {
  // A server that cannot give the message out answers with an
  // m-retrieve-conf whose X-Mms-Retrieve-Status says why, in place of the
  // message: nothing is handed over and nothing tells the server that the
  // message arrived. A transient error is tried again, a permanent one gives
  // the record up.
  std::vector<uint8_t> status;
  if (FindMmsHeader(message, kRetrieveStatusField, status, 16) && status.size() == 2 &&
      status[1] != kRetrieveStatusOk) {
    WriteDebugLog(kLogName, StringPrintf("MMS server could not deliver the message -- "
                                         "X-Mms-Retrieve-Status %u",
                                         static_cast<unsigned>(status[1])));
    if (status[1] >= kRetrieveStatusPermanent) {
      attempt.give_up = true;
      attempt.handled = true;
    } else {
      attempt.retry = true;
    }
    return;
  }
  CheckEmbedSenderAddress(message, routing);
  if (!routing.empty()) {
    if (RouteInboundMMSToVASP(routing, record.to, record.notification, message)) {
      attempt.handled = true;
    } else {
      attempt.retry = true;
    }
    return;
  }
  if (!ParseInboundMMS(record.to, record.notification, message)) {
    // Nothing was stored (a full disk, say): the message is fetched again
    // later, and the server is told nothing meanwhile.
    WriteDebugLog(kLogName, "ParseInboundMMS failed");
    attempt.retry = true;
    return;
  }
  attempt.handled = true;
}

bool IsMmsContentType(std::string_view type) {
  const size_t n = std::string_view(kMmsContentTypeName).size();
  return type.size() >= n && platform::EqualsNoCase(type.substr(0, n), kMmsContentTypeName);
}

// A port number setting of the relay: the number it gives, else
// default_port.
uint16_t RelayPortSetting(std::string_view key, uint16_t default_port) {
  const long value = SettingNumber(RelayIniString("PLENKO", key, "", 100));
  return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : default_port;
}

// The web ports of this host's gateway (as it listens) and relay (as its
// settings name them): both serve requests from this machine with rights
// that a stranger has not (the gateway's internal account, any message of
// the relay's store).
std::vector<uint16_t> OwnWebPorts() {
  std::vector<uint16_t> ports;
  for (const uint16_t port : {Gateway().web_port, Gateway().web_port_ssl,
                              RelayPortSetting("WebPort", 80), RelayPortSetting("WebPortSSL", 0)}) {
    if (port != 0) ports.push_back(port);
  }
  return ports;
}

// The content location of a notification is named by whoever sent it: it is
// never fetched from the programs' own web ports on this host, where the
// request would pass for this machine's own. Logged; the record is given up,
// as for a location that can never be fetched.
void RefuseLocation(const MmsInQueueRecord& record, Attempt& attempt) {
  WriteDebugLog(kLogName, "URL not allowed for this notification: " + record.content_location);
  attempt.give_up = true;
}

void FetchByHttp(const MmsInQueueRecord& record, std::string& routing, const std::string& mms_url,
                 Attempt& attempt) {
  UrlResponse response;
  UrlClientContext client = GatewayUrlClient();
  client.own_service_ports = OwnWebPorts();
  if (RetrieveURL(record.content_location, "", response, client)) {
    DumpPacket(kLogName, std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(response.data.data()),
                             response.data.size()));
    if (!IsMmsContentType(response.content_type)) {
      WriteDebugLog(kLogName, StringPrintf("MMS Content Server returned invalid content type %s",
                                           response.content_type.c_str()));
      attempt.give_up = true;
      attempt.handled = true;
      return;
    }
    const std::string_view body = response.body();
    HandOver(record, routing,
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
             attempt);
    if (!attempt.retry && !mms_url.empty()) {
      SendAcknowledgement(mms_url, BuildNotifyRespInd(record.notification, attempt.give_up));
    }
    return;
  }
  if (response.not_allowed) {
    RefuseLocation(record, attempt);
    return;
  }
  attempt.retry = true;
  if (FindTextNoCase(response.data, "HTTP/1") == 0) {
    WriteDebugLog(kLogName, response.data.substr(0, FindBodyStart(response.data)));
    const int status = GetHttpStatusCode(response.data);
    if (status >= 400 && status <= 599) attempt.give_up = true;
  }
}

// The optional User-Agent and x-wap-profile lines of the WSP requests.
std::string HandsetHeaderLines() {
  std::string lines;
  const std::string agent = RelayIniString("PLENKO", "HeaderUserAgent", "", 1024);
  const std::string profile = RelayIniString("PLENKO", "HeaderProfile", "", 1024);
  if (!agent.empty()) lines += "User-Agent: " + agent + "\r\n";
  if (!profile.empty()) lines += "x-wap-profile: " + profile + "\r\n";
  return lines;
}

// The answer of a WSP request as text; "" when none came.
std::string Exchange(const WspCalls& wsp, int socket, char* gateway, const unsigned char* session,
                     const std::string& request, const char* connection) {
  char* response = nullptr;
  int length = 0;
  const int r = wsp.request(socket, gateway, session, request.data(),
                            static_cast<int>(request.size()), &response, &length, connection);
  std::string answer;
  if (response) {
    const size_t n = length > 0 ? static_cast<size_t>(length) : static_cast<size_t>(std::max(r, 0));
    answer.assign(response, n);
    std::free(response);
  }
  return answer;
}

// Whether the WAP gateway (its address, or "http://" and the address of its
// proxy) is on this host, where it fetches what it is asked for as this
// machine.
bool IsWapGatewayOnThisHost(std::string_view gateway) {
  std::string host;
  int port = 0;
  SplitHostPort(GetUrlHost(gateway), host, port);
  const std::vector<uint32_t> addresses = platform::ResolveIPv4(host);
  return std::any_of(addresses.begin(), addresses.end(), platform::IsThisHostAddress);
}

// Fetches the message through the WAP gateway (over the link's dial-up
// connection when it names one), hands it over and acknowledges it on the
// same session.
void FetchByWsp(const WspCalls& wsp, InboundMmsWorker& worker, const MmsInQueueRecord& record,
                std::string& routing, const std::string& mms_url, const WapRoad& road,
                Attempt& attempt) {
  if (IsWapGatewayOnThisHost(road.gateway) &&
      UrlNamesOwnServicePort(record.content_location, OwnWebPorts())) {
    RefuseLocation(record, attempt);
    return;
  }
  char gateway[kWapGatewayBufferSize] = {};
  std::snprintf(gateway, sizeof gateway, "%s", road.gateway.c_str());
  if (!BringDialUpUp(wsp, worker.dial_up, road.dial, gateway, Gateway().stop, Log)) {
    attempt.retry = true;
    return;
  }
  const char* connection = road.dial.profile.c_str();
  const bool proxy = platform::StartsWithNoCase(road.gateway, "http:");
  platform::Socket socket(::socket(AF_INET, (proxy ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    Log("mm1 - general socket error");
    attempt.retry = true;
    return;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  const std::string handset = HandsetHeaderLines();
  const std::string connect_headers =
      "Accept: text/plain,application/vnd.wap.mms-message\r\n" + handset;
  unsigned char session[VARSK_SESSION_SIZE] = {};
  if (!wsp.connect(socket.fd(), gateway, connect_headers.c_str(), session, connection)) {
    Log(StringPrintf("mm1 - unable to connect to WAP Gateway %s", gateway));
    attempt.retry = true;
    return;
  }
  const std::string request = "GET " + record.content_location +
                              " HTTP/1.1\r\nAccept: application/vnd.wap.mms-message\r\nHost: " +
                              GetUrlHost(record.content_location) + "\r\n" + handset + "\r\n";
  Log(request);
  const std::string answer = Exchange(wsp, socket.fd(), gateway, session, request, connection);
  if (answer.empty()) {
    Log("mm1 - timeout waiting for response");
    attempt.retry = true;
  } else {
    DumpPacket(kLogName, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()),
                                                  answer.size()));
    const WapAnswer parsed = ParseWapAnswer(answer);
    if (parsed.status == '2') {
      Log("mm1 - got http ok response");
      if (!parsed.has_type) {
        Log("mm1 - missing content type in response");
        attempt.retry = true;
      } else {
        const std::string_view type = parsed.content_type;
        if (IsMmsContentType(type)) {
          const std::string_view body = std::string_view(answer).substr(parsed.body_offset);
          HandOver(
              record, routing,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
              attempt);
        } else {
          // Not a message: set aside as the HTTP road does, unacknowledged.
          Log(StringPrintf("MMS Content Server returned invalid content type %s",
                           std::string(type).c_str()));
          attempt.give_up = true;
          attempt.handled = true;
          wsp.disconnect(socket.fd(), gateway, session, connection);
          if (proxy) socket.Release();
          return;
        }
      }
    } else if (parsed.status == '4') {
      Log("mm1 - got error response");
      Log(answer.substr(0, FindBodyStart(answer) ? FindBodyStart(answer) : answer.size()));
      attempt.retry = true;
      attempt.give_up = true;
    } else {
      Log("mm1 - got unknown response");
      Log(answer.substr(0, FindBodyStart(answer) ? FindBodyStart(answer) : answer.size()));
      attempt.retry = true;
    }
  }
  if ((!attempt.retry || attempt.give_up) && !mms_url.empty()) {
    const std::vector<uint8_t> pdu = BuildNotifyRespInd(record.notification, attempt.give_up);
    std::string ack = StringPrintf(
        "POST http://%s HTTP/1.1\r\nContent-length: %zu\r\n"
        "Content-type: application/vnd.wap.mms-message\r\n"
        "Accept: application/vnd.wap.mms-message\r\nHost: %s\r\n",
        mms_url.c_str(), pdu.size(), GetUrlHost(mms_url).c_str());
    ack += handset + "\r\n";
    Log(ack);
    ack.append(reinterpret_cast<const char*>(pdu.data()), pdu.size());
    const std::string ack_answer = Exchange(wsp, socket.fd(), gateway, session, ack, connection);
    DumpPacket(kLogName,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ack_answer.data()),
                                        ack_answer.size()));
  }
  wsp.disconnect(socket.fd(), gateway, session, connection);
  if (proxy) socket.Release();  // the disconnect closed the proxy connection
}

std::string WithExtension(const std::string& path, std::string_view extension) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  const std::string base =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path
                                                                               : path.substr(0, dot);
  return base + "." + std::string(extension);
}

void SetAside(platform::ShareFile& file, const std::string& path,
              const MmsInQueueRecord& record) {
  file.Close();
  ReportServiceEvent(kAlertWarning,
                     StringPrintf("MMS Message could not be retrieved.  URL = %s; Modem = %s",
                                  record.content_location.c_str(),
                                  LinkNameToSectionName(record.modem_name).c_str()));
  platform::RenameFileShared(path, WithExtension(path, "BAD"), true);
}

// One record; true when a message was handled.
bool ProcessRecord(InboundMmsWorker& worker, const std::string& dir, const std::string& name) {
  const std::string path = dir + name;
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(path);
  if (!file) return false;
  std::optional<std::string> text = file->ReadWhole(kMmsInRecordMax);
  MmsInQueueRecord record;
  if (text) record = ParseMmsInQueueRecord(*text);
  const platform::LocalTime now = platform::LocalNow();
  const RetryGate gate = text ? CheckRetryGate(record, now) : RetryGate::kExpired;
  if (gate == RetryGate::kNotDue) return false;
  WriteDebugLog(kLogName, StringPrintf("Processing %s...", name.c_str()));
  if (gate == RetryGate::kExpired) {
    // Past its day (or unreadable): set aside without another attempt.
    SetAside(*file, path, record);
    return false;
  }

  Attempt attempt;
  if (!record.content_location.empty()) {
    const std::string section = LinkNameToSectionName(record.modem_name);
    const std::string mms_url =
        StripScheme(GatewayIniString(section, "MMSURL", "", kMmsUrlMax + 1));
    std::string routing =
        ResolveMmsRouting(GatewayIniString(section, "MMSRouting", "", kMmsRoutingMax + 1));
    const WspCalls* wsp = record.modem_name.empty() ? nullptr : GetWspCalls();
    const WapRoad road = wsp ? ReadWapRoad(section) : WapRoad{};
    if (!road.gateway.empty()) {
      FetchByWsp(*wsp, worker, record, routing, mms_url, road, attempt);
    } else {
      FetchByHttp(record, routing, mms_url, attempt);
    }
  }

  if (attempt.give_up) {
    SetAside(*file, path, record);
  } else if (attempt.retry) {
    const std::string updated = RecordWithRetry(*text, NextRetryCount(record.retry_count), now);
    if (file->Seek(0) && file->Truncate(0)) file->Write(updated);
    file->Close();
  } else {
    file->Truncate(0);
    if (!file->DeleteAndClose()) file->Close();
  }
  return attempt.handled;
}

// The worker's lock: held open, it keeps a second worker off the directory
// and is deleted when closed.
std::optional<platform::ShareFile> OpenWorkerLock(std::string_view modem_name) {
  return platform::ShareFile::Open(GetMMSInQueueDir(modem_name) + kMmsInLockName,
                                   platform::FileAccess::kReadWrite, platform::kShareRead,
                                   platform::FileDisposition::kCreateAlways, true);
}

void RunWorker(const std::string& modem_name) {
  GatewayState& g = Gateway();
  InboundMmsWorker worker;
  const WspCalls* wsp = GetWspCalls();
  while (!g.stop.load()) {
    if (g.settings.debug2) WriteDebugLog(kLogName, "Begin scan loop");
    const unsigned handled = ScanMMSInQueue(worker, modem_name);
    if (g.settings.debug2) WriteDebugLog(kLogName, "End scan loop");
    if (handled > 0 || !wsp) {
      platform::SleepFor(std::chrono::milliseconds(handled > 0 ? 1000 : 2000), &g.stop);
      continue;
    }
    platform::SleepFor(std::chrono::milliseconds(10000), &g.stop);
    // Another program waits for the modem: give it up until a record needs it.
    DialUpHold& hold = worker.dial_up;
    if (hold.modem && wsp->requested(hold.modem)) {
      if (!hold.connection.empty()) HangUpHeldConnection(*wsp, hold, "#3", Log);
      ReleaseHeldModem(*wsp, hold, Log);
    }
  }
  if (wsp) {
    DialUpHold& hold = worker.dial_up;
    if (hold.modem) {
      if (!hold.connection.empty()) HangUpHeldConnection(*wsp, hold, "#4", Log);
      ReleaseHeldModem(*wsp, hold, Log);
    }
    if (!hold.connection.empty()) HangUpHeldConnection(*wsp, hold, "", Log);
  }
}

}  // namespace

WapAnswer ParseWapAnswer(std::string_view answer) {
  WapAnswer a;
  const size_t blank = answer.find(' ');
  const size_t status_at = blank == std::string_view::npos ? std::string_view::npos
                                                           : answer.find_first_not_of(' ', blank);
  if (status_at != std::string_view::npos) a.status = answer[status_at];
  std::string head(answer);
  a.body_offset = std::min(GetHeaderBlockLength(head), answer.size());
  const std::string_view block = answer.substr(0, a.body_offset);
  const size_t type_at = FindTextNoCase(block, "Content-type:");
  if (type_at != std::string_view::npos) {
    std::string_view type = SkipSpaces(block.substr(type_at + 13));
    a.content_type = std::string(type.substr(0, type.find_first_of("\r\n")));
    a.has_type = true;
  }
  return a;
}

MmsInQueueRecord ParseMmsInQueueRecord(std::string_view text) {
  MmsInQueueRecord record;
  record.last_retry_time = DefaultRecordTime();
  record.first_attempt_time = DefaultRecordTime();
  bool in_section = false;
  ForEachLine(text, [&](std::string_view line, size_t, size_t) {
    if (!in_section) {
      in_section = FindTextNoCase(line, "[MMSINQ]") != std::string_view::npos;
      return true;
    }
    line = SkipSpaces(line);
    if (!line.empty() && line[0] == '[') return false;
    std::string_view value;
    auto keep = [&](std::string& field, size_t max) {
      field = std::string(value.substr(0, max));
      TrimTrailingWhitespace(field);
    };
    if (KeyValue(line, "To=", value)) {
      keep(record.to, kMmsInToMax);
    } else if (KeyValue(line, "ModemName=", value)) {
      keep(record.modem_name, kMmsInModemMax);
    } else if (KeyValue(line, "ContentLocation=", value)) {
      keep(record.content_location, kMmsInLocationMax);
    } else if (KeyValue(line, "Notification=", value)) {
      value = TrimTrailingWhitespace(value.substr(0, kMmsInNotificationHexMax));
      record.notification.clear();
      for (size_t i = 0; i < value.size(); i += 2) {
        const int high = HexDigitValue(value[i]);
        const int low = i + 1 < value.size() ? HexDigitValue(value[i + 1]) : 0;
        record.notification.push_back(static_cast<uint8_t>(high << 4 | low));
      }
    } else if (KeyValue(line, "RetryCount=", value)) {
      record.retry_count = static_cast<uint32_t>(
          std::clamp<long>(SettingNumber(value), 0, long{UINT32_MAX}));
    } else if (KeyValue(line, "LastRetryTime=", value)) {
      record.last_retry_time = ParseRecordTime(value);
    } else if (KeyValue(line, "FirstAttemptTime=", value)) {
      record.first_attempt_time = ParseRecordTime(value);
    }
    return true;
  });
  return record;
}

RetryGate CheckRetryGate(const MmsInQueueRecord& record, const platform::LocalTime& now) {
  if (record.retry_count == 0) return RetryGate::kDue;
  const platform::SystemTime at = platform::FromLocalTime(now);
  if (record.first_attempt_time.year > 2000 &&
      at > platform::FromLocalTime(record.first_attempt_time) +
               std::chrono::minutes(kMmsRetryLifetimeMinutes)) {
    return RetryGate::kExpired;
  }
  const uint32_t delay = std::min(record.retry_count, kMmsRetryDelayMaxMinutes);
  if (at < platform::FromLocalTime(record.last_retry_time) + std::chrono::minutes(delay)) {
    return RetryGate::kNotDue;
  }
  return RetryGate::kDue;
}

std::string RecordWithRetry(std::string_view text, uint32_t retry_count,
                            const platform::LocalTime& now) {
  size_t write_at = text.size();
  bool in_section = false;
  ForEachLine(text, [&](std::string_view line, size_t start, size_t next) {
    if (!in_section) {
      in_section = FindTextNoCase(line, "[MMSINQ]") != std::string_view::npos;
      return true;
    }
    const std::string_view key = SkipSpaces(line);
    if (!key.empty() && key[0] == '[') {
      write_at = start;
      return false;
    }
    if (key.size() >= 11 && platform::EqualsNoCase(key.substr(0, 11), "RetryCount=")) {
      write_at = start;
      return false;
    }
    write_at = next;
    return true;
  });
  std::string out(text.substr(0, write_at));
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\r\n";
  if (retry_count == 1) out += "FirstAttemptTime=" + FormatRecordTime(now) + "\r\n";
  out += StringPrintf("RetryCount=%u\r\n", retry_count);
  out += "LastRetryTime=" + FormatRecordTime(now) + "\r\n";
  return out;
}

std::vector<uint8_t> BuildNotifyRespInd(std::span<const uint8_t> notification, bool rejected) {
  std::vector<uint8_t> pdu = {0x8C, 0x83};
  std::vector<uint8_t> field;
  if (FindMmsHeader(notification, 0x98, field, kAckPduMax - 10)) {
    pdu.insert(pdu.end(), field.begin(), field.end());
  } else {
    const std::string_view unknown = "unknown";
    pdu.push_back(0x98);
    pdu.insert(pdu.end(), unknown.begin(), unknown.end());
    pdu.push_back(0);
  }
  pdu.insert(pdu.end(), {0x8D, 0x90, 0x95, static_cast<uint8_t>(rejected ? 0x82 : 0x81), 0x91,
                         0x80});
  return pdu;
}

unsigned ScanMMSInQueue(InboundMmsWorker& worker, std::string_view modem_name) {
  const std::string dir = GetMMSInQueueDir(modem_name);
  unsigned handled = 0;
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.Q")) {
    if (Gateway().stop.load()) break;
    if (entry.is_directory) continue;
    if (ProcessRecord(worker, dir, entry.name)) ++handled;
  }
  return handled;
}

unsigned ScanMMSInQueue(std::string_view modem_name) {
  InboundMmsWorker worker;
  return ScanMMSInQueue(worker, modem_name);
}

void StartInboundMMSThread(std::string_view modem_name) {
  // The lock is taken here and handed to the new worker, so that two calls
  // for one link never start two workers and the caller need not wait for
  // the worker to take it.
  std::optional<platform::ShareFile> lock = OpenWorkerLock(modem_name);
  if (!lock) return;
  auto held = std::make_shared<platform::ShareFile>(std::move(*lock));
  std::string name(modem_name.substr(0, kMmsInModemMax));
  if (!StartGatewayThread([held, name] { RunWorker(name); })) {
    WriteDebugLog(kLogName, "Error starting thread");
  }
}

void ThreadProcessInboundMMS(std::string_view modem_name) {
  const std::string name(modem_name.substr(0, kMmsInModemMax));
  std::optional<platform::ShareFile> lock = OpenWorkerLock(name);
  if (!lock) return;
  RunWorker(name);
}

}  // namespace gw
