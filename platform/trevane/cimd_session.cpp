#include "platform/trevane/cimd_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"
#include "platform/trevane/cimd_library.h"
#include "platform/trevane/cimd_text.h"

namespace trevane {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxHostChars = 249;
constexpr int kFirstPacketNumber = 1;
constexpr int kLastPacketNumber = 255;

// One connection's state. The lock is held for a whole operation, so two
// threads never interleave packets on one socket; it is recursive because the
// receive callback runs inside an operation.
struct Session {
  std::recursive_mutex mu;
  std::string identity;  // the connection's two addresses
  FrameReader reader;
  int next_number = kFirstPacketNumber;
  bool lost = false;
};

std::string Endpoint(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Both ends of the socket: a descriptor number reused for another connection
// gives another identity, so state never leaks from one connection into the
// next.
std::string Identity(int socket) {
  sockaddr_in peer{}, local{};
  socklen_t n = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return {};
  n = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &n) != 0) return {};
  return Endpoint(local) + "-" + Endpoint(peer);
}

std::mutex g_table_mu;
std::unordered_map<int, std::shared_ptr<Session>> g_sessions;

// The state of the socket's current connection; fresh starts it anew.
std::shared_ptr<Session> SessionFor(int socket, bool fresh = false) {
  const std::string identity = Identity(socket);
  std::lock_guard<std::mutex> lock(g_table_mu);
  std::shared_ptr<Session>& s = g_sessions[socket];
  if (!s || fresh || s->identity != identity) {
    s = std::make_shared<Session>();
    s->identity = identity;
  }
  return s;
}

// Login texts go as they stand; only control characters, which would break
// the packet, are left out.
std::string LoginText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out;
}

int NextNumber(Session& s) {
  const int n = s.next_number;
  s.next_number = n + 2 > kLastPacketNumber ? kFirstPacketNumber : n + 2;
  return n;
}

bool SendPacket(Session& s, int socket, const std::string& packet) {
  DumpCimdPacket(true, socket, packet);
  if (!platform::SendAll(socket, packet, kSendTimeoutMs)) {
    s.lost = true;
    return false;
  }
  return true;
}

// Reads what arrives within timeout_ms. False when the connection is lost.
bool ReadMore(Session& s, int socket, int timeout_ms) {
  if (s.lost) return false;
  const platform::WaitResult w = platform::WaitReadable(socket, timeout_ms);
  if (w == platform::WaitResult::kTimeout) return true;
  if (w == platform::WaitResult::kError) {
    s.lost = true;
    return false;
  }
  char buffer[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(socket, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    s.lost = true;
    return false;
  }
  s.reader.Append(std::string_view(buffer, static_cast<size_t>(n)));
  return true;
}

struct Awaited {
  int operation = 0;
  int number = 0;
};

bool IsResponseTo(const Packet& p, const Awaited& a) {
  return p.number == a.number && (p.operation == a.operation + kResponseOffset ||
                                  p.operation == kGeneralError || p.operation == kNack);
}

// Handles the complete frames read so far. With awaited given, stops at its
// response, which goes to *response, and returns true.
bool ProcessFrames(Session& s, std::string_view link, int socket, const Awaited* awaited,
                   Packet* response) {
  while (std::optional<std::string> frame = s.reader.Next()) {
    DumpCimdPacket(false, socket, *frame);
    Packet p;
    const ParseResult r = ParsePacket(*frame, p);
    if (awaited && p.operation != 0 && IsResponseTo(p, *awaited)) {
      if (r == ParseResult::kOk) {
        *response = std::move(p);
      } else {
        WriteCimdDebugLog("CIMD", "Response with a bad checksum or format, taken as refused");
        *response = Packet{};
        response->operation = kNack;
      }
      return true;
    }
    if (p.operation >= kResponseOffset) {
      WriteCimdDebugLog("CIMD", "Unexpected response ignored");
      continue;
    }
    if (std::optional<std::string> answer =
            AnswerRequest(link, p, r, &LookupInMessageIdStore, ReceiveCallback())) {
      if (!SendPacket(s, socket, *answer)) return false;
    }
  }
  return false;
}

// Handles what has arrived already, without waiting.
void Drain(Session& s, std::string_view link, int socket) {
  ProcessFrames(s, link, socket, nullptr, nullptr);
  while (!s.lost && platform::WaitReadable(socket, 0) == platform::WaitResult::kReady) {
    if (!ReadMore(s, socket, 0)) break;
    ProcessFrames(s, link, socket, nullptr, nullptr);
  }
}

// Sends a request and waits for its response: 0, the SMSC's error code, or a
// library result below zero.
int Request(Session& s, std::string_view link, int socket, int operation,
            const std::vector<Parameter>& params, const char* routine, Packet* out = nullptr) {
  Drain(s, link, socket);
  if (s.lost) return TREVANE_NO_RESPONSE;
  const Awaited awaited{operation, NextNumber(s)};
  if (!SendPacket(s, socket, BuildPacket(operation, awaited.number, params))) {
    WriteCimdDebugLog(routine, "Error sending data");
    return TREVANE_SEND_FAILED;
  }
  Packet response;
  const int64_t deadline = platform::MonotonicMs() + kResponseTimeoutMs;
  for (;;) {
    if (ProcessFrames(s, link, socket, &awaited, &response)) break;
    const int64_t left = deadline - platform::MonotonicMs();
    if (s.lost || left <= 0) {
      WriteCimdDebugLog(routine, "CIMD response failed");
      return TREVANE_NO_RESPONSE;
    }
    ReadMore(s, socket, static_cast<int>(left < 1000 ? left : 1000));
  }
  if (response.operation == kNack) {
    WriteCimdDebugLog(routine, "Request refused with NACK");
    return TREVANE_NACK;
  }
  if (response.operation == kGeneralError || response.Find(kErrorCode)) {
    long code = response.Number(kErrorCode, kErrorGeneral);
    if (code <= 0) code = kErrorGeneral;
    const std::string* text = response.Find(kErrorText);
    WriteCimdDebugLog(routine, "Error " + std::to_string(code) +
                                   " from SMSC: " + (text ? CimdTextToUtf8(*text) : std::string()));
    return static_cast<int>(code);
  }
  if (out) *out = std::move(response);
  return 0;
}

}  // namespace

bool LookupInMessageIdStore(std::string_view key, std::string& gateway_id, std::string& sender,
                            std::string& recipient) {
  char id[150] = {};
  char account[250] = {};
  char from[150] = {};
  char to[150] = {};
  const std::string k(key);
  if (!SMSCMessageIdGet(kMessageIdStore, k.c_str(), id, sizeof id, account, sizeof account, from,
                        sizeof from, to, sizeof to)) {
    return false;
  }
  gateway_id = id;
  sender = from;
  recipient = to;
  return true;
}

std::optional<std::string> AnswerRequest(std::string_view link, const Packet& p, ParseResult r,
                                         const ReceiptLookupFn& lookup,
                                         CIMDReceiveMessageCallbackFn callback) {
  constexpr const char* kName = "CIMDYield";
  if (p.operation == 0) {
    WriteCimdDebugLog(kName, "Unreadable packet dropped");
    return std::nullopt;
  }
  const int answer = p.operation + kResponseOffset;
  auto error = [&](int op, int code) {
    return BuildPacket(op, p.number, {{kErrorCode, std::to_string(code)}});
  };
  if (r == ParseResult::kChecksum) {
    WriteCimdDebugLog(kName, "Checksum error, sending NACK");
    return BuildPacket(kNack, p.number, {});
  }
  if (r != ParseResult::kOk) {
    WriteCimdDebugLog(kName, "Syntax error in packet");
    return error(kGeneralError, kErrorSyntax);
  }
  const std::string link_text(link);
  switch (p.operation) {
    case kAlive:
      return BuildPacket(answer, p.number, {});
    case kDeliverMessage: {
      ReceivedMessage m;
      if (!DecodeDeliverMessage(p, m)) {
        WriteCimdDebugLog(kName, "Invalid deliver message refused");
        return error(answer, kErrorSyntax);
      }
      if (!callback) {
        WriteCimdDebugLog(kName, "Deliver message refused: no receive callback");
        return error(answer, kErrorOperationFailed);
      }
      WriteCimdDebugLog(kName, "Received a deliver message");
      if (callback(link_text.c_str(), m.sender.c_str(), m.recipient.c_str(), m.pid, m.dcs,
                   m.udh.c_str(), m.message.c_str(), m.binary ? 1 : 0) == 0) {
        WriteCimdDebugLog(kName, "Deliver message not stored by the host, refused");
        return error(answer, kErrorOperationFailed);
      }
      return BuildPacket(answer, p.number, {});
    }
    case kDeliverStatusReport: {
      StatusReport report;
      if (!DecodeStatusReport(p, report)) {
        WriteCimdDebugLog(kName, "Invalid status report refused");
        return error(answer, kErrorSyntax);
      }
      if (!callback) {
        WriteCimdDebugLog(kName, "Status report refused: no receive callback");
        return error(answer, kErrorOperationFailed);
      }
      const std::string key = ReceiptKey(report.timestamp, report.recipient);
      std::string id = key;
      // A receipt goes from the handset that got the message back to the
      // message's sender.
      std::string sender(report.recipient);
      std::string recipient(report.originator);
      std::string stored_id, stored_sender, stored_recipient;
      if (lookup && lookup(key, stored_id, stored_sender, stored_recipient)) {
        if (!stored_id.empty()) id = stored_id;
        if (!stored_sender.empty()) recipient = stored_sender;
        if (!stored_recipient.empty()) sender = stored_recipient;
      } else {
        std::fprintf(stderr, "Receipt message id = %s not in database for %s\r\n", key.c_str(),
                     link_text.c_str());
      }
      char line[160];
      std::snprintf(line, sizeof line, "Received a status report, status %d, flags %02X",
                    report.status_code, static_cast<unsigned>(report.flags));
      WriteCimdDebugLog(kName, line);
      const std::string text = FormatReceiptText(id, report);
      if (callback(link_text.c_str(), sender.c_str(), recipient.c_str(), 0, 0, "", text.c_str(),
                   0) == 0) {
        WriteCimdDebugLog(kName, "Status report not stored by the host, refused");
        return error(answer, kErrorOperationFailed);
      }
      return BuildPacket(answer, p.number, {});
    }
    default:
      WriteCimdDebugLog(kName, "Unexpected operation " + std::to_string(p.operation));
      return error(kGeneralError, kErrorUnexpectedOperation);
  }
}

int Connect(std::string_view link, int socket, std::string_view host_text, int port) {
  constexpr const char* kName = "CIMDConnect";
  std::string host(host_text.substr(0, kMaxHostChars));
  if (size_t hash = host.find('#'); hash != std::string::npos) {
    bool digits = true;
    for (size_t i = hash + 1; i < host.size(); ++i)
      digits = digits && host[i] >= '0' && host[i] <= '9';
    if (digits) host.resize(hash);
  }
  const std::vector<uint32_t> addresses = platform::ResolveIPv4(host);
  if (addresses.empty() || port <= 0 || port > 65535) {
    WriteCimdDebugLog(kName, "Unable to resolve " + host);
    return TREVANE_NO_CONNECTION;
  }
  const size_t n = addresses.size();
  const size_t first = static_cast<size_t>(platform::MonotonicMs()) % n;
  for (size_t i = 0; i < n; ++i) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addresses[(first + i) % n];
    int r;
    do {
      r = ::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    const std::string where =
        host + " (" + platform::FormatIPv4(sa.sin_addr.s_addr) + ":" + std::to_string(port) + ")";
    if (r == 0) {
      WriteCimdDebugLog(kName, "Connected to " + where);
      SessionFor(socket, true);
      (void)link;
      return 0;
    }
    WriteCimdDebugLog(kName, "Connection to server " + where + " failed");
  }
  return TREVANE_NO_CONNECTION;
}

int Login(std::string_view link, int socket, std::string_view user, std::string_view password) {
  std::shared_ptr<Session> s = SessionFor(socket);
  std::lock_guard<std::recursive_mutex> lock(s->mu);
  const int r =
      Request(*s, link, socket, kLogin,
              {{kUserIdentity, LoginText(user)}, {kPassword, LoginText(password)}}, "CIMDBind");
  WriteCimdDebugLog("CIMDBind", r == 0 ? "Logged in" : ErrorText(r));
  return r;
}

int Submit(std::string_view link, int socket, const SubmitRequest& m) {
  constexpr const char* kName = "CIMDSubmitMessage";
  std::vector<Parameter> params;
  std::string why;
  if (!BuildSubmitParams(m, params, why)) {
    WriteCimdDebugLog(kName, "Message not sent: " + why);
    return TREVANE_BAD_MESSAGE;
  }
  std::shared_ptr<Session> s = SessionFor(socket);
  std::lock_guard<std::recursive_mutex> lock(s->mu);
  Packet response;
  const int r = Request(*s, link, socket, kSubmit, params, kName, &response);
  if (r != 0) return r;
  const std::string* stamp = response.Find(kTimestamp);
  if (WantsStatusReport(m.flags)) {
    if (stamp && !stamp->empty()) {
      // The SMSC names the message by its time stamp and recipient; the
      // gateway's own id is not known here, so the key stands for it.
      const std::string* to = response.Find(kDestination);
      const std::string key = ReceiptKey(*stamp, to ? *to : std::string(m.recipient));
      const std::string sender(WithoutPlus(m.sender)), recipient(WithoutPlus(m.recipient));
      SMSCMessageIdAdd(kMessageIdStore, key.c_str(), key.c_str(), "", sender.c_str(),
                       recipient.c_str());
      WriteCimdDebugLog(kName, "Accepted, reference " + key);
    } else {
      WriteCimdDebugLog(kName,
                        "Accepted without a time stamp; its status report cannot be matched");
    }
  } else {
    WriteCimdDebugLog(kName, "Accepted");
  }
  return 0;
}

int Alive(std::string_view link, int socket) {
  std::shared_ptr<Session> s = SessionFor(socket);
  std::lock_guard<std::recursive_mutex> lock(s->mu);
  return Request(*s, link, socket, kAlive, {}, "CIMDEnquireLink");
}

void Yield(std::string_view link, int socket, int wait_seconds) {
  std::shared_ptr<Session> s = SessionFor(socket);
  std::lock_guard<std::recursive_mutex> lock(s->mu);
  Drain(*s, link, socket);
  if (wait_seconds <= 0) return;
  const int64_t deadline = platform::MonotonicMs() + int64_t{wait_seconds} * 1000;
  while (!s->lost) {
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) break;
    if (!ReadMore(*s, socket, static_cast<int>(left < 1000 ? left : 1000))) break;
    ProcessFrames(*s, link, socket, nullptr, nullptr);
  }
}

bool LinkUsable(std::string_view, int socket) {
  std::shared_ptr<Session> s = SessionFor(socket);
  std::lock_guard<std::recursive_mutex> lock(s->mu);
  if (s->lost) return false;
  switch (platform::WaitReadable(socket, 0)) {
    case platform::WaitResult::kTimeout:
      return true;
    case platform::WaitResult::kError:
      WriteCimdDebugLog("CIMDCheckLinkStatus", "poll failed, errno " + std::to_string(errno));
      return false;
    case platform::WaitResult::kReady:
      break;
  }
  const std::optional<size_t> pending = platform::PendingBytes(socket);
  if (!pending) {
    WriteCimdDebugLog("CIMDCheckLinkStatus", "ioctl failed, errno " + std::to_string(errno));
    return false;
  }
  if (*pending == 0) {
    WriteCimdDebugLog("CIMDCheckLinkStatus", "connection closed by peer");
    s->lost = true;
    return false;
  }
  return true;
}

}  // namespace trevane
