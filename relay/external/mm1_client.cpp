#include "relay/external/mm1_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/gateway_settings.h"
#include "core/http_client.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_content.h"
#include "core/mms_headers.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/mms_submit.h"
#include "relay/external/smtp_out.h"
#include "wsp/host/wsp_host.h"

namespace gw {
namespace {

constexpr const char* kLogName = "mm1";
constexpr const char* kMmsMessageTypeName = "application/vnd.wap.mms-message";
constexpr size_t kMmsTypeNameLength = 31;
constexpr size_t kPeerIdMax = 249;
void Log(const std::string& text) {
  WriteDebugLogRelay(kLogName, text);
}

bool HasAt(std::string_view s) {
  return s.find('@') != std::string_view::npos;
}

}  // namespace

void AppendMmsFromField(std::vector<uint8_t>& out, std::string_view address) {
  out.push_back(0x89);
  if (address.empty()) {
    out.insert(out.end(), {0x01, 0x81});
    return;
  }
  const size_t length = address.size() + 2;
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
  out.push_back(0x80);
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(0);
}

namespace {

bool CopyField(std::vector<uint8_t>& out, std::span<const uint8_t> pdu, uint8_t field) {
  std::vector<uint8_t> f;
  if (!FindMmsHeader(pdu, field, f, pdu.size())) return false;
  out.insert(out.end(), f.begin(), f.end());
  return true;
}

std::string_view HeaderBlockOf(std::string_view answer, size_t& body_start) {
  body_start = FindBodyStart(answer);
  if (body_start == 0) body_start = answer.size();
  return answer.substr(0, body_start);
}

std::string ExtraHeaderOf(const VaspRouteSettings& s) {
  return UnescapeLineBreaks(platform::GetProfileString(s.ini_path, "VASP", "ExtraHeader", ""));
}

// The route's connection as the shared dial-up steps take it.
DialUpRequest RouteDialUp(const VaspRouteSettings& s) {
  DialUpRequest r;
  r.profile = s.dial_up_profile;
  r.use_modem = s.use_modem;
  r.apn = s.apn;
  r.login = s.apn_login;
  r.password = s.apn_pass;
  return r;
}

// Takes the route's modem and brings its connection up; false (with log
// set to the line that says why) when the batch is to be retried. The wait
// for a busy modem ends when the relay stops.
bool BringConnectionUp(const WspCalls& wsp, VaspBatch& batch, char* gateway, std::string& log) {
  return BringDialUpUp(wsp, batch.worker.dial_up, RouteDialUp(batch.settings), gateway,
                       Relay().stop, [&log](const std::string& line) {
                         Log(line);
                         log = line;
                       });
}

// One exchange through the WAP gateway. Returns false when the session could
// not be opened (the batch is then tried again later); answer is empty
// when none came.
bool PostThroughWap(const WspCalls& wsp, VaspBatch& batch, char* gateway,
                    const std::string& request, std::string& answer, bool& socket_error) {
  const VaspRouteSettings& s = batch.settings;
  const bool tcp = s.wap_gateway_ip.size() >= 5 &&
                   platform::EqualsNoCase(std::string_view(s.wap_gateway_ip).substr(0, 5), "http:");
  platform::Socket socket(::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
  if (!socket.valid()) {
    socket_error = true;
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  unsigned char session[VARSK_SESSION_SIZE] = {};
  const char* connection = s.dial_up_profile.c_str();
  if (!wsp.connect(socket.fd(), gateway, kMm1WspAccept, session, connection)) {
    Log(StringPrintf("mm1 - unable to connect to WAP Gateway %s", gateway));
    return false;
  }
  char* response = nullptr;
  int response_length = 0;
  const int r =
      wsp.request(socket.fd(), gateway, session, request.data(), static_cast<int>(request.size()),
                  &response, &response_length, connection);
  if (response) {
    size_t n = response_length > 0 ? static_cast<size_t>(response_length)
               : r > 1             ? static_cast<size_t>(r)
                                   : std::strlen(response);
    answer.assign(response, n);
    std::free(response);
    DumpPacketRelay(kLogName, std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  wsp.disconnect(socket.fd(), gateway, session, connection);
  if (tcp) socket.Release();  // the disconnect closed the proxy connection
  return true;
}

}  // namespace

std::string PlmnAddress(std::string_view address) {
  if (address.empty() || HasAt(address) || FindTextNoCase(address, "/TYPE=") != std::string::npos) {
    return std::string(address);
  }
  return std::string(address) + "/TYPE=PLMN";
}

bool AsksForDeliveryReport(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> f;
  return FindMmsHeader(pdu, 0x86, f, 8) && f.size() >= 2 && f[1] == 0x80;
}

std::vector<uint8_t> BuildSendReq(const SendReqInput& in) {
  std::vector<uint8_t> out;
  out.reserve(in.queued.size() + kSendReqExtraRoom);
  out.insert(out.end(), {0x8C, 0x80, 0x98});
  AppendWspText(out, in.transaction_id);
  out.insert(out.end(), {0x8D, 0x90});
  AppendMmsFromField(out, in.sender);
  for (const std::string& r : in.recipients) {
    out.push_back(0x97);
    AppendWspText(out, PlmnAddress(r));
  }
  if (in.copy_subject) {
    std::vector<uint8_t> f;
    if (FindMmsHeader(in.queued, 0x96, f, in.queued.size()) && f.size() > 2) {
      out.insert(out.end(), f.begin(), f.end());
    }
  } else if (HasEightBitChars(in.subject)) {
    out.push_back(0x96);
    // Written as an encoded word so that its '=', '?' and '_' stay as they are.
    const std::vector<uint8_t> value = EncodedWordsToWspString(QEncodedWord("utf-8", in.subject));
    out.insert(out.end(), value.begin(), value.end());
  } else {
    out.push_back(0x96);
    AppendWspText(out, in.subject);
  }
  for (uint8_t field : {0x8A, 0x88, 0x87, 0x8F, 0x86, 0x90}) CopyField(out, in.queued, field);
  if (!CopyField(out, in.queued, kMmsContentTypeField)) out.insert(out.end(), {0x84, 0xB3});
  const size_t body = FindMmsBodyOffset(in.queued);
  if (body != std::string::npos && body <= in.queued.size()) {
    out.insert(out.end(), in.queued.begin() + static_cast<std::ptrdiff_t>(body), in.queued.end());
  }
  return out;
}

ServerAddress SplitServerAddress(std::string_view server, bool https) {
  ServerAddress a;
  const size_t slash =
      server.find('/') != std::string_view::npos ? server.find('/') : server.find('\\');
  a.host_port = std::string(server.substr(0, slash));
  if (slash != std::string_view::npos) a.path = std::string(server.substr(slash + 1));
  a.host = a.host_port;
  a.port = https ? 443 : 80;
  const size_t colon = a.host.find(':');
  if (colon != std::string::npos) {
    a.port = static_cast<uint16_t>(std::strtoul(a.host.c_str() + colon + 1, nullptr, 10));
    a.host.resize(colon);
  }
  return a;
}

HttpPostResult PostToServer(const ServerAddress& server, bool https, std::string_view request,
                            int timeout_seconds, std::string_view log_prefix) {
  HttpPostResult r;
  const std::string prefix(log_prefix);
  std::optional<platform::Socket> socket =
      InetServerConnect(server.host, server.port, GetBindAddressTextRelay());
  if (!socket) {
    r.error = StringPrintf("%s - unable to connect to server %s", prefix.c_str(),
                           server.host_port.c_str());
    WriteDebugLogRelay(prefix, r.error);
    return r;
  }
  Connection connection = Connection::Borrow(socket->fd(), nullptr, https ? Relay().ssl : nullptr);
  if (https && Relay().ssl) {
    std::string message;
    if (!connection.StartClientSsl(message)) {
      WriteDebugLogRelay(prefix, message);
      r.error = StringPrintf("%s - unable to negotiate SSL/TLS connection with server %s",
                             prefix.c_str(), server.host_port.c_str());
      WriteDebugLogRelay(prefix, r.error);
      return r;
    }
    WriteDebugLogRelay(prefix, "SSL OK " + message);
  }
  r.connected = true;
  if (RelayDebugLog().enabled()) {
    const std::string shown = MaskedPacketDumpHead(request);
    DumpPacketRelay(
        prefix,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(shown.data()), shown.size()),
        request.size());
  }
  if (SendData(connection, request)) {
    HttpResponseWait(connection, r.answer, false, Relay().stop, timeout_seconds);
    if (!r.answer.empty()) {
      DumpPacketRelay(prefix,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.answer.data()),
                                               r.answer.size()));
    }
  }
  connection.Close();
  CloseSocketGracefully(socket->Release(), &Relay().stop);
  return r;
}

std::string SendConfMessageId(std::span<const uint8_t> body, std::vector<std::string>* missing) {
  std::vector<uint8_t> f;
  if (missing && !FindMmsHeader(body, 0x8C, f, body.size())) missing->push_back("no message type");
  if (missing && !FindMmsHeader(body, 0x98, f, body.size()))
    missing->push_back("no transaction id");
  if (!FindMmsHeader(body, 0x8B, f, body.size()) || f.size() < 2 || f[1] < 32 || f[1] >= 0x80) {
    if (missing) missing->push_back("no message id in response");
    return "";
  }
  const auto nul = std::find(f.begin() + 1, f.end(), uint8_t{0});
  std::string id(f.begin() + 1, nul);
  if (id.size() > kPeerIdMax) id.resize(kPeerIdMax);
  return id;
}

ClientVerdict SendConfVerdict(std::span<const uint8_t> body, std::string_view prefix,
                              std::string& log) {
  const std::string p(prefix);
  std::vector<uint8_t> f;
  if (!FindMmsHeader(body, 0x92, f, body.size()) || f.size() < 2) {
    // The field is required; a peer that leaves it out has not refused.
    log = p + " - got http ok response";
    return ClientVerdict::kSent;
  }
  const uint8_t status = f[1];
  if (status == 0x80) {
    log = p + " - got http ok response";
    return ClientVerdict::kSent;
  }
  log = StringPrintf("%s - send refused with response status %02X", p.c_str(), status);
  // Transient failures, and the network problem of the first version, may
  // pass when tried again; every other status is final.
  const bool transient = (status >= 0xC0 && status <= 0xDF) || status == 0x86;
  return transient ? ClientVerdict::kRetry : ClientVerdict::kRejected;
}

AnswerJudgement JudgeMm1Answer(std::string_view answer, bool through_wap) {
  AnswerJudgement j;
  if (answer.empty()) {
    j.log = "mm1 - timeout waiting for response";
    return j;
  }
  if (GetHttpStatusCode(answer) / 100 != 2) {
    j.log = "mm1 - got unknown response";
    return j;
  }
  Log("mm1 - got http ok response");
  size_t body_start = 0;
  const std::string_view block = HeaderBlockOf(answer, body_start);
  const std::string peer_header = GetHeaderField(block, kEaifMessageIdHeader, kPeerIdMax + 1);
  if (FindHeaderAtLineStart(block, "Content-Type:") != std::string::npos) {
    const std::string type = GetHeaderField(block, "Content-Type:", 256);
    if (type.size() >= kMmsTypeNameLength &&
        platform::EqualsNoCase(std::string_view(type).substr(0, kMmsTypeNameLength),
                               kMmsMessageTypeName)) {
      const std::string_view body = answer.substr(body_start);
      std::vector<std::string> missing;
      j.peer_id = SendConfMessageId(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
          &missing);
      for (const std::string& m : missing) Log("mm1 - " + m);
      j.verdict = SendConfVerdict(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
          "mm1", j.log);
      return j;
    }
    if (peer_header.empty()) {
      j.verdict = ClientVerdict::kRejected;
      j.log = "mm1 - invalid content type in response or no message-id";
      return j;
    }
    j.peer_id = peer_header;
    j.verdict = ClientVerdict::kSent;
    j.log = "mm1 - got http ok response";
    return j;
  }
  if (!through_wap) {
    j.peer_id = peer_header;
    if (FindHeaderAtLineStart(block, kEaifVersionHeader) != std::string::npos) {
      j.verdict = ClientVerdict::kSent;
      j.log = "mm1 - no message id in response (warning only)";
      return j;
    }
  }
  j.verdict = ClientVerdict::kRejected;
  j.log = "mm1 - missing content type in response";
  return j;
}

std::string BuildMm1Request(const VaspRouteSettings& s, std::span<const uint8_t> pdu,
                            bool through_wap) {
  const ServerAddress a = SplitServerAddress(s.server, s.use_ssl);
  std::string h;
  if (through_wap) {
    const std::string url = s.server.find("://") != std::string::npos
                                ? s.server
                                : (s.use_ssl ? "https://" : "http://") + s.server;
    h += "POST " + url + " HTTP/1.1\r\n";
  } else {
    h += "POST /" + a.path + " HTTP/1.1\r\n";
  }
  if (!s.user_name.empty()) {
    h += "Authorization: Basic " + EncodeBase64String(s.user_name + ":" + s.password) + "\r\n";
  }
  if (!through_wap) h += "Host: " + a.host_port + "\r\n";
  h += StringPrintf("Content-Length: %zu\r\n", pdu.size());
  h += "Content-Type: application/vnd.wap.mms-message\r\n";
  h += "Accept: application/vnd.wap.mms-message\r\n";
  if (through_wap) {
    h += "Cache-Control: No-Cache\r\n";
    h += "Host: " + a.host_port + "\r\n";
  }
  const std::string agent = RelayIniString("PLENKO", "HeaderUserAgent", "", 500);
  if (!agent.empty()) h += "User-Agent: " + agent + "\r\n";
  const std::string profile = RelayIniString("PLENKO", "HeaderProfile", "", 500);
  if (!profile.empty()) h += "x-wap-profile: " + profile + "\r\n";
  const std::string extra = ExtraHeaderOf(s);
  if (!extra.empty()) h += extra + "\r\n";
  h += "\r\n";
  h.append(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  return h;
}

void SendMM1Batch(VaspBatch& batch) {
  ClaimedVaspEntry& e = batch.entry;
  const VaspRouteSettings& s = batch.settings;
  const std::optional<size_t> opened = OpenVaspBatch(batch);
  if (!opened) return;
  const size_t last = *opened;
  SendReqInput in;
  in.queued = e.message;
  in.transaction_id = StringPrintf("%08X", NextMessageIdRelay());
  in.sender = s.embed_sender_address ? "" : batch.sender;
  in.recipients = VaspBatchRecipients(batch, last);
  std::string subject = GetVaspSubject(e.message);
  if (s.force_sender_address && s.embed_sender_address) EmbedSenderAddress(batch.sender, subject);
  in.subject = subject;
  const std::vector<uint8_t> pdu = BuildSendReq(in);

  const WspCalls* wsp = s.wap_gateway_ip.empty() ? nullptr : GetWspCalls();
  std::string answer;
  const bool through_wap = wsp != nullptr;
  if (through_wap) {
    std::vector<char> gateway(std::max(kWapGatewayBufferSize, s.wap_gateway_ip.size() + 1), '\0');
    std::memcpy(gateway.data(), s.wap_gateway_ip.data(), s.wap_gateway_ip.size());
    std::string log;
    if (!BringConnectionUp(*wsp, batch, gateway.data(), log)) {
      VaspMarkRetry(batch, log);
      return;
    }
    bool socket_error = false;
    if (!PostThroughWap(*wsp, batch, gateway.data(), BuildMm1Request(s, pdu, true), answer,
                        socket_error)) {
      // A session that could not be opened is a failed try: counted, so that
      // the queue waits between tries and gives up in the end.
      VaspMarkRetry(batch, socket_error ? "mm1 - general socket error" : "");
      return;
    }
  } else {
    const HttpPostResult r = PostToServer(SplitServerAddress(s.server, s.use_ssl), s.use_ssl,
                                          BuildMm1Request(s, pdu, false), s.http_timeout, "mm1");
    if (!r.connected) {
      VaspMarkRetry(batch, r.error);
      return;
    }
    answer = r.answer;
  }

  const AnswerJudgement j = JudgeMm1Answer(answer, through_wap);
  Log(j.log);
  ApplyAnswerVerdict(batch, last, j, static_cast<uint32_t>(pdu.size()), subject,
                     AsksForDeliveryReport(e.message));
}

void ApplyAnswerVerdict(VaspBatch& batch, size_t last, const AnswerJudgement& j, uint32_t size,
                        std::string_view subject, bool report_asked) {
  if (j.verdict == ClientVerdict::kRetry) {
    VaspMarkRetry(batch, j.log);
    return;
  }
  for (size_t i = batch.first; i <= last; ++i) {
    if (j.verdict == ClientVerdict::kSent) {
      VaspRecipientSent(batch, i, size,
                        report_asked ? std::string_view(j.peer_id) : std::string_view());
    } else {
      VaspRecipientRejected(batch, i, size, subject, "Message Rejected by PLENKO");
    }
  }
}

void Mm1IdlePass(VaspWorkerState& worker) {
  DialUpHold& hold = worker.dial_up;
  if (!hold.modem) return;
  const WspCalls* wsp = GetWspCalls();
  if (!wsp || !wsp->requested || !wsp->requested(hold.modem)) return;
  if (!hold.connection.empty()) HangUpHeldConnection(*wsp, hold, "#3", Log);
  ReleaseHeldModem(*wsp, hold, Log);
}

void Mm1WorkerEnd(VaspWorkerState& worker) {
  DialUpHold& hold = worker.dial_up;
  const WspCalls* wsp = GetWspCalls();
  if (!wsp) return;
  if (!hold.connection.empty()) HangUpHeldConnection(*wsp, hold, "#4", Log);
  if (hold.modem) ReleaseHeldModem(*wsp, hold, Log);
}

}  // namespace gw
