#include "wsp/wtp_session.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "wsp/connection_route.h"
#include "wsp/gateway_address.h"
#include "wsp/library.h"
#include "wsp/request_encoding.h"
#include "wsp/varsk_api.h"
#include "wsp/wsp_tables.h"
#include "wsp/wtp_pdu.h"

namespace varsk {
namespace {

constexpr const char* kConnectLog = "WSPConnect";
constexpr uint8_t kWspConnect = 0x01;
constexpr uint8_t kWspConnectReply = 0x02;
constexpr uint8_t kWspRedirect = 0x03;
constexpr uint8_t kWspDisconnect = 0x05;
constexpr uint8_t kWspVersion10 = 0x10;
constexpr uint8_t kUserAgent = 0xA9;
constexpr uint8_t kProfile = 0xB5;
constexpr std::string_view kDefaultUserAgent = "Tirzel Messaging Gateway v7";
// Client-SDU-Size and Server-SDU-Size, 261120 each.
constexpr uint8_t kCapabilities[] = {0x04, 0x80, 0x8F, 0xF8, 0x00, 0x04, 0x81, 0x8F, 0xF8, 0x00};
constexpr int64_t kReplyWaitSeconds = 8;
constexpr int64_t kPollSeconds = 5;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         gw::FindTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

void AppendTextHeader(std::vector<uint8_t>& out, uint8_t code, std::string_view text) {
  out.push_back(code);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The headers of the Connect, each as its own piece so that one that does
// not fit can be left out whole.
std::vector<std::vector<uint8_t>> ConnectHeaders(const char* header_text) {
  std::vector<std::vector<uint8_t>> pieces;
  const std::string_view text = header_text ? std::string_view(header_text) : std::string_view();
  const bool lines = text.find(':') != std::string_view::npos;
  if (!lines) {
    std::vector<uint8_t> agent;
    AppendTextHeader(agent, kUserAgent, kDefaultUserAgent);
    pieces.push_back(std::move(agent));
  }
  std::vector<uint8_t> version;
  const std::string_view name = "Encoding-Version";
  version.insert(version.end(), name.begin(), name.end());
  version.push_back(0);
  for (char c : std::string_view("1.3")) version.push_back(static_cast<uint8_t>(c));
  version.push_back(0);
  pieces.push_back(std::move(version));

  if (!lines) {
    if (!text.empty()) {
      std::vector<uint8_t> accept;
      EncodeWspAccept(text, accept);
      if (!accept.empty()) pieces.push_back(std::move(accept));
    }
    return pieces;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.find('\r'));
    const std::string_view line = rest.substr(0, end);
    const size_t lf = rest.find('\n');
    rest =
        lf == std::string_view::npos ? std::string_view() : gw::SkipWhitespace(rest.substr(lf + 1));
    auto value = [&](std::string_view header) {
      return gw::SkipSpaces(line.substr(header.size()));
    };
    std::vector<uint8_t> piece;
    if (StartsNoCase(line, "Accept:")) {
      EncodeWspAccept(value("Accept:"), piece);
    } else if (StartsNoCase(line, "User-Agent:")) {
      AppendTextHeader(piece, kUserAgent, value("User-Agent:"));
    } else if (StartsNoCase(line, "Profile:")) {
      AppendTextHeader(piece, kProfile, value("Profile:"));
    } else if (StartsNoCase(line, "X-WAP-Profile:")) {
      AppendTextHeader(piece, kProfile, value("X-WAP-Profile:"));
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string Text(const char* s) {
  return s ? std::string(s) : std::string();
}

}  // namespace

std::vector<uint8_t> BuildWspConnectPdu(uint16_t tid, const char* headers, bool retransmission) {
  // Fixed part: Invoke header 4, Connect, version, capabilities length,
  // headers length (2 octets at most here), capabilities 10.
  constexpr size_t kFixed = 4 + 3 + 2 + sizeof kCapabilities;
  std::vector<uint8_t> encoded;
  for (const std::vector<uint8_t>& piece : ConnectHeaders(headers)) {
    if (kFixed + encoded.size() + piece.size() > kConnectPduLimit) break;
    encoded.insert(encoded.end(), piece.begin(), piece.end());
  }
  std::vector<uint8_t> pdu{static_cast<uint8_t>(retransmission ? 0x0B : 0x0A),
                           static_cast<uint8_t>((tid >> 8) & 0x7F),
                           static_cast<uint8_t>(tid & 0xFF),
                           kInvokeLastOctet,
                           kWspConnect,
                           kWspVersion10,
                           static_cast<uint8_t>(sizeof kCapabilities)};
  gw::EncodeUintvar(static_cast<uint32_t>(encoded.size()), pdu);
  pdu.insert(pdu.end(), std::begin(kCapabilities), std::end(kCapabilities));
  pdu.insert(pdu.end(), encoded.begin(), encoded.end());
  return pdu;
}

WspConnectAnswer ReadWspConnectAnswer(std::span<const uint8_t> r) {
  WspConnectAnswer answer;
  if (r.size() < 4) return answer;
  if (r[3] == kWspConnectReply) {
    size_t at = 4;
    while (at < r.size() && answer.session_id.size() < kMaxSessionIdLength - 1 && (r[at] & 0x80)) {
      answer.session_id.push_back(r[at++]);
    }
    if (at >= r.size()) {
      answer.session_id.clear();
      return answer;
    }
    answer.session_id.push_back(r[at]);
    answer.kind = WspConnectAnswer::Kind::kConnectReply;
    return answer;
  }
  if (r[3] == kWspRedirect && r.size() >= 6 && (r[5] & 0x3F) == 4) {
    size_t at = 6;
    if (r[5] & 0x80) ++at;  // bearer type
    uint16_t port = 0;
    if (r[5] & 0x40) {
      if (at + 2 > r.size()) return answer;
      port = static_cast<uint16_t>(r[at] << 8 | r[at + 1]);
      at += 2;
    }
    if (at + 4 > r.size()) return answer;
    std::memcpy(&answer.address, &r[at], 4);
    answer.port = port;
    answer.kind = WspConnectAnswer::Kind::kRedirect;
  }
  return answer;
}

int WtpConnect(WtpLink& link, char* gateway, const char* headers, unsigned char* session,
               const char* connection) {
  if (session) session[0] = 0;
  std::string text = Text(gateway);
  const uint16_t tid = NextTransactionId();
  int tries = 0;
  int redirects = 0;
  bool connected = false;
  uint32_t address = 0;
  uint16_t port = kDefaultWapPort;
  std::vector<uint8_t> session_id;
  while (!connected && tries < kConnectTriesPerAddress && redirects < kMaxRedirects) {
    ++tries;
    const std::vector<uint8_t> pdu = BuildWspConnectPdu(tid, headers, tries > 1);
    WriteWspDebugLog(kConnectLog,
                     gw::StringPrintf("Sending %zu byte request to %s", pdu.size(), text.c_str()));
    DumpWspPacket(kConnectLog, pdu);
    link.Send(pdu);
    WaitForDatagrams(link, WaitLog{kConnectLog, "byte response", text}, platform::MonotonicMs(),
                     kReplyWaitSeconds, kPollSeconds, [&](std::span<const uint8_t> d) {
                       if (!IsResponderPacketOf(d, tid) || WtpKind(d[0]) != kWtpResult)
                         return false;
                       link.Send(BuildWtpAck(tid));
                       const WspConnectAnswer answer = ReadWspConnectAnswer(d);
                       if (answer.kind == WspConnectAnswer::Kind::kConnectReply) {
                         session_id = answer.session_id;
                         connected = true;
                         return true;
                       }
                       if (answer.kind == WspConnectAnswer::Kind::kRedirect) {
                         address = answer.address;
                         port = answer.port ? answer.port : kDefaultWapPort;
                         link.Retarget(address, port);
                         if (connection && *connection) {
                           SetConnectionRoute(connection, platform::FormatIPv4(address), nullptr);
                         }
                         tries = 0;
                         ++redirects;
                         return true;
                       }
                       return false;
                     });
  }
  if (!connected) return 0;
  link.Send(BuildWtpAck(tid));
  if (session) {
    std::memcpy(session, session_id.data(), session_id.size());
    session[session_id.size()] = 0;
  }
  if (redirects > 0 && gateway) {
    std::string moved = platform::FormatIPv4(address);
    if (port != kDefaultWapPort) moved += gw::StringPrintf(":%u", static_cast<unsigned>(port));
    std::snprintf(gateway, VARSK_GATEWAY_TEXT_SIZE, "%s", moved.c_str());
    WriteWspDebugLog(kConnectLog, "Gateway redirect to " + moved);
  }
  return 1;
}

std::vector<uint8_t> BuildWspDisconnectPdu(uint16_t tid, const unsigned char* session) {
  std::vector<uint8_t> pdu{kInvokeFirstOctet, static_cast<uint8_t>((tid >> 8) & 0x7F),
                           static_cast<uint8_t>(tid & 0xFF), kInvokeLastOctet, kWspDisconnect};
  if (!session) {
    pdu.push_back(0);
    return pdu;
  }
  for (size_t i = 0; i < kMaxSessionIdLength; ++i) {
    pdu.push_back(session[i]);
    if ((session[i] & 0x80) == 0) break;
  }
  return pdu;
}

}  // namespace varsk
