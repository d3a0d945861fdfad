#include "relay/core/relay_http.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/http_server.h"
#include "core/ini.h"
#include "core/strings.h"
#include "platform/os/socket.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"

namespace gw {

std::string BindAddressFromSetting(std::string_view setting) {
  std::string text(setting.substr(0, kRelayIpAddressMax));
  if (text.empty()) return {};
  if (!platform::ParseIPv4(text) || !platform::IsLocalAddress(text)) return {};
  return text;
}

std::string GetBindAddressTextRelay() {
  return BindAddressFromSetting(RelayIniString("PLENKO", "IPAddress", "", kRelayIpAddressMax + 1));
}

uint32_t GetBindAddressRelay() {
  std::optional<uint32_t> address = platform::ParseIPv4(GetBindAddressTextRelay());
  return address ? *address : 0;
}

int BindLocalAddress(int fd, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = GetBindAddressRelay();
  local.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

ProcessReadOptions RelayReadOptions(std::string& pipeline, const std::atomic<bool>& stop) {
  ProcessReadOptions options = WebPortReadOptions(WebRequestDeadline(RelayServerSetting));
  options.pipeline = &pipeline;
  options.stop = &stop;
  return options;
}

bool ProcessReadRelay(Connection& connection, std::string& request, std::string& pipeline,
                      const std::atomic<bool>& stop) {
  return ProcessRead(connection, request, RelayReadOptions(pipeline, stop));
}

bool SendCommand(Connection& connection, std::string_view text) {
  const bool sent = SendTextLine(connection, text);
  WriteDebugLogRelay("SendCommand", text);
  return sent;
}

bool SendSecretCommand(Connection& connection, std::string_view text) {
  const bool sent = SendTextLine(connection, text);
  WriteDebugLogRelay("SendCommand", "****");
  return sent;
}

bool RelayLoginTurn(std::string_view peer, std::string_view user, std::string_view password,
                    PutOffAnswer& put_off) {
  const std::chrono::milliseconds wait = RelayRefusedLogins().Wait(peer, user, password);
  if (wait.count() == 0) return true;
  put_off = PutOffAnswer::Again(wait, user, password);
  return false;
}

PutOffAnswer RefusedLoginAnswer(std::string_view routine, std::string_view peer,
                                std::string_view user, std::string_view password,
                                std::string answer, const RefusedLogins::DelayOf& delay_of) {
  const RefusedLogins::Refusal refusal =
      RelayRefusedLogins().Refuse(peer, user, password, delay_of);
  WriteDebugLogRelay(routine, RefusedLoginLine(peer, refusal));
  return {refusal.delay, std::move(answer)};
}

UrlClientContext RelayUrlClient() {
  RelayState& relay = Relay();
  UrlClientContext context;
  context.ssl = relay.ssl_available ? relay.ssl : nullptr;
  context.stop = &relay.stop;
  context.local_address = GetBindAddressTextRelay();
  return context;
}

UrlClientContext RelayGatewayUrlClient() {
  UrlClientContext context = RelayUrlClient();
  context.deadline_seconds = kGatewayAnswerDeadlineSeconds;
  return context;
}

ConnectionServerHost RelayServerHost() {
  ConnectionServerHost host;
  host.stop = &Relay().stop;
  host.log = [](std::string_view routine, std::string_view text) {
    WriteDebugLogRelay(routine, text);
  };
  return host;
}

std::string RelayServerSetting(std::string_view key) {
  return RelayIniString("PLENKO", key, "", 100);
}

}  // namespace gw
