#include "links/ucp_cimd_receive.h"

#include <memory>
#include <string_view>

#include "core/connection_server.h"
#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "core/unusable_setting.h"
#include "links/inbound_intake.h"
#include "links/link_kinds.h"
#include "links/ucp_cimd_link.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

constexpr size_t kBindIpMax = 49;

std::string Text(const char* p) {
  return p ? std::string(p) : std::string();
}

bool Stopping() {
  return Gateway().stop.load();
}

// What differs between the UCP and the CIMD receive side.
struct ReceiveKind {
  LinkKind kind;
  const char* name;              // "UCP" or "CIMD"
  const char* listener_routine;  // debug-log name of the listener
  const char* connection_routine;
  void (*connection_thread)(int socket);
};

const ReceiveKind kUcpReceive{LinkKind::kUcp, "UCP", "ThreadProcessUCPReceive",
                              "ThreadProcessUCPReceiveConnection",
                              ThreadProcessUCPReceiveConnection};
const ReceiveKind kCimdReceive{LinkKind::kCimd, "CIMD", "ThreadProcessCIMDReceive",
                               "ThreadProcessCIMDReceiveConnection",
                               ThreadProcessCIMDReceiveConnection};

// Logs a received message and stores it; whether it is stored.
bool TakeMessage(std::string_view routine, const std::string& debug_line, const char* link,
                 const char* sender, const char* recipient, int pid, int dcs, const char* udh,
                 const char* message, int flags, int binary, const char* message_id,
                 const char* extra) {
  WriteDebugLog(routine, debug_line);
  std::string content = Text(udh) + Text(message);
  if (content.size() > kReceiveSmsInTextMax) content.resize(kReceiveSmsInTextMax);
  WriteSmsInLog(Text(sender), binary ? "Binary" : "Text", content, Text(recipient));
  return WriteInboundMessage(Text(link), Text(sender), Text(recipient), Text(udh), Text(message),
                             pid, dcs, static_cast<uint32_t>(flags), binary != 0,
                             Text(message_id), Text(extra));
}

void ProcessConnection(const ReceiveKind& k, int socket) {
  WriteDebugLog(k.connection_routine,
                StringPrintf("Processing %s connection from %s...\n", k.name,
                             platform::GetPeerAddress(socket).c_str()));
  const ProtocolCalls calls = BoundProtocolCalls(k.kind, "");
  if (calls.loaded) {
    while (!Stopping() && calls.check_link_status(socket) != 0) calls.yield(socket, 1);
  }
  CloseSocketGracefully(socket, &Gateway().stop);
  WriteDebugLog(k.connection_routine, "Releasing Connection");
}

void RunListener(const ReceiveKind& k, const std::string& link_name) {
  const long port = GatewayNumberSetting(link_name, "ReceivePort", NumberReading::Range(0, 65535),
                                         0, "0 (no listener)");
  if (port <= 0) return;
  if (port > 65535) {
    WriteDebugLog(k.listener_routine,
                  StringPrintf("%s Receive Failure -- Socket Bind Error", k.name));
    return;
  }
  const std::string bind_ip = GatewayIniString(link_name, "BindIP", "", kBindIpMax + 1);
  platform::TcpListener::Error error;
  std::optional<platform::TcpListener> listener = platform::TcpListener::Listen(
      bind_ip, static_cast<uint16_t>(port), kReceiveListenBacklog, &error);
  if (!listener) {
    const char* what = error.step == platform::TcpListener::Step::kSocket ? "General Socket Error"
                       : error.step == platform::TcpListener::Step::kBind ? "Socket Bind Error"
                                                                            : "Socket listen Error";
    const std::string text = StringPrintf("%s Receive Failure -- %s", k.name, what);
    WriteSmsOutLog("System", "", link_name, text);
    WriteDebugLog(k.listener_routine, text);
    return;
  }
  WriteDebugLog(k.listener_routine,
                StringPrintf("%s Receive started on port %u", k.name, static_cast<unsigned>(port)));
  // Each connection's session holds a worker; ReceiveMaxSessions bounds them
  // (all may come from the message centre's one address).
  const size_t sessions = BoundSetting(GatewaySettingName(link_name, "ReceiveMaxSessions"),
                                       GatewayIniString(link_name, "ReceiveMaxSessions", "", 50),
                                       kDefaultReceiveSessions);
  void (*thread)(int) = k.connection_thread;
  ServeConnections(
      *listener, SessionServerSettings(k.listener_routine, sessions, 0), GatewayServerHost(),
      ServeOnce([thread](platform::Socket socket) { thread(socket.Release()); }, &Gateway().stop));
  listener->Close();
}

}  // namespace

int UCPReceiveMessageCallback(const char* link, const char* sender, const char* recipient,
                              int pid, int dcs, const char* udh_hex, const char* message,
                              int flags, int binary, const char* message_id,
                              const char* extra_parameters) {
  std::string line = StringPrintf(
      "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, msg=%s",
      Text(sender).c_str(), Text(recipient).c_str(), static_cast<unsigned>(pid),
      static_cast<unsigned>(dcs), static_cast<unsigned>(flags), Text(udh_hex).c_str(),
      Text(message).c_str());
  const std::string extra = Text(extra_parameters);
  if (!extra.empty()) line += ", extraParms=" + extra;
  return TakeMessage("UCPReceiveMessageCallback", line, link, sender, recipient, pid, dcs, udh_hex,
                     message, flags, binary, message_id, extra_parameters)
             ? 1
             : 0;
}

int CIMDReceiveMessageCallback(const char* link, const char* sender, const char* recipient,
                               int pid, int dcs, const char* udh_hex, const char* message,
                               int binary) {
  const std::string line = StringPrintf(
      "inbound message:  sender=%s, pid=%X, dcs=%X, udh=%s, msg=%s", Text(sender).c_str(),
      static_cast<unsigned>(pid), static_cast<unsigned>(dcs), Text(udh_hex).c_str(),
      Text(message).c_str());
  return TakeMessage("CIMDReceiveMessageCallback", line, link, sender, recipient, pid, dcs,
                     udh_hex, message, 0, binary, nullptr, nullptr)
             ? 1
             : 0;
}

void ThreadProcessUCPReceive(std::string link_name) {
  RunListener(kUcpReceive, link_name);
}

void ThreadProcessCIMDReceive(std::string link_name) {
  RunListener(kCimdReceive, link_name);
}

void ThreadProcessUCPReceiveConnection(int socket) {
  ProcessConnection(kUcpReceive, socket);
}

void ThreadProcessCIMDReceiveConnection(int socket) {
  ProcessConnection(kCimdReceive, socket);
}

}  // namespace gw
