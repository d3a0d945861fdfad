#include "wsp/dialup.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "core/gateway_settings.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/ras/ras.h"
#include "wsp/connection_route.h"
#include "wsp/gateway_address.h"
#include "wsp/library.h"
#include "wsp/modem_control.h"
#include "wsp/session.h"
#include "wsp/varsk_api.h"

namespace varsk {
namespace {

constexpr const char* kLog = "WSPRasDial";
constexpr size_t kMaxAdapterName = 249;
constexpr size_t kMaxHostAddresses = 100;

// Opens and closes a session with the gateway over the connection.
bool GatewayAnswers(char* gateway, const char* connection) {
  const GatewayAddress address = GetProxyAddress(gateway ? gateway : "");
  platform::Socket s(
      ::socket(AF_INET, (address.proxy ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  unsigned char session[kWspSessionSize] = {};
  if (WspConnect(s.fd(), gateway, nullptr, session, connection) == 1) {
    // A proxy connection is closed by the disconnect itself.
    if (address.proxy) {
      WspDisconnect(s.Release(), gateway, session, connection);
    } else {
      WspDisconnect(s.fd(), gateway, session, connection);
    }
    WriteWspDebugLog(kLog, std::string("Connection to WAP gateway at ") + gateway + " OK!");
    platform::SleepFor(platform::Millis(1000));
    return true;
  }
  WriteWspDebugLog(kLog, std::string("Unable to connect to WAP gateway at ") + gateway);
  return false;
}

std::vector<std::string> HostAddresses() {
  std::vector<std::string> list = platform::GetRasBackend().LocalAddresses();
  list.erase(std::remove(list.begin(), list.end(), "127.0.0.1"), list.end());
  if (list.size() > kMaxHostAddresses) list.resize(kMaxHostAddresses);
  return list;
}

// Tries the gateway through each address as next hop; true at the first
// that answers.
bool TestViaAddresses(const std::vector<std::string>& addresses, const char* connection,
                      const std::string& gateway_host, char* gateway) {
  for (const std::string& a : addresses) {
    SetConnectionRoute(connection, gateway_host, a.c_str());
    if (GatewayAnswers(gateway, connection)) return true;
  }
  return false;
}

// The dial's own log (the modem dialogue and pppd's lines), line by line.
void LogDialLines(std::string_view text) {
  constexpr size_t kMaxLines = 200;
  size_t count = 0;
  while (!text.empty() && count < kMaxLines) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      WriteWspDebugLog("RasDial", std::string(line));
      ++count;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void CreateRasProfileForModem(const std::string& entry, const std::string& modem) {
  constexpr const char* kProfileLog = "CreateRasProfileForModem";
  platform::RasBackend& ras = platform::GetRasBackend();
  if (ras.EntryDevice(entry) == modem) {
    WriteWspDebugLog(kProfileLog, "Using existing Ras Profile");
    return;
  }
  if (!ras.SetModemEntry(entry, modem, "*99#")) {
    WriteWspDebugLog(kProfileLog, "RasSetEntryProperties Failed for " + entry);
  }
}

}  // namespace

std::string EscapeEntryName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '[') {
      out += "\\x5B";
    } else if (c == ']') {
      out += "\\x5D";
    } else {
      out += c;
    }
  }
  return out;
}

bool HasPrefixNoCase(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() &&
         platform::EqualsNoCase(name.substr(0, prefix.size()), prefix);
}

std::string_view ConnectionTarget(std::string_view connection) {
  const size_t colon = connection.find(':');
  if (colon == std::string_view::npos) return connection;
  return gw::SkipSpaces(connection.substr(colon + 1));
}

std::string EntryNameOf(std::string_view connection) {
  if (HasPrefixNoCase(connection, "Modem: ")) {
    return std::string(kOwnEntryPrefix) + EscapeEntryName(ConnectionTarget(connection));
  }
  if (HasPrefixNoCase(connection, "Dial-up: ")) return std::string(ConnectionTarget(connection));
  return std::string(connection);
}

std::string GetLanGatewayAddress(std::string_view connection) {
  if (!HasPrefixNoCase(connection, "Network: ")) return "";
  const std::string_view name = ConnectionTarget(connection).substr(0, kMaxAdapterName);
  for (const platform::RasAdapter& a : platform::GetRasBackend().Adapters()) {
    if (!platform::EqualsNoCase(a.name, name)) continue;
    if (!a.gateway.empty()) return a.gateway;
    if (!a.address.empty()) return a.address;
  }
  return "";
}

int RasIsConnected(std::string_view entry) {
  platform::RasBackend& ras = platform::GetRasBackend();
  if (!ras.Available()) return 0;
  return ras.IsConnected(entry) ? 1 : 0;
}

void RasHangUp(std::string_view connection) {
  RemoveConnectionRoute(connection);
  platform::RasBackend& ras = platform::GetRasBackend();
  const std::string entry = EntryNameOf(connection);
  if (!ras.Available() || entry.empty() || !ras.IsConnected(entry)) return;
  WriteWspDebugLog("WSPRasHangUp", "Disconnecting RAS connection " + entry);
  ras.HangUp(entry);
  WriteWspDebugLog("WSPRasHangUp", "Complete");
}

std::string RasModemName(std::string_view connection) {
  if (HasPrefixNoCase(connection, "Modem: ")) return std::string(ConnectionTarget(connection));
  if (HasPrefixNoCase(connection, "Dial-up: ")) {
    return platform::GetRasBackend().EntryDevice(ConnectionTarget(connection));
  }
  return "";
}

std::pair<std::string, std::string> RasUserAndPassword(std::string_view connection) {
  if (!HasPrefixNoCase(connection, "Modem: ") && !HasPrefixNoCase(connection, "Dial-up: ")) {
    return {};
  }
  return platform::GetRasBackend().EntryCredentials(EntryNameOf(connection));
}

std::vector<std::string> RasConnectionList() {
  std::vector<std::string> list;
  const std::string settings = platform::ProgramPath("GORVAN.INI");
  for (const std::string& modem : platform::GetProfileKeys(settings, "Modem Devices")) {
    list.push_back("Modem: " + modem);
  }
  platform::RasBackend& ras = platform::GetRasBackend();
  for (const std::string& entry : ras.Entries()) {
    if (!HasPrefixNoCase(entry, "TirzelSMS -")) list.push_back("Dial-up: " + entry);
  }
  for (const platform::RasAdapter& a : ras.Adapters()) {
    if (!a.name.empty()) list.push_back("Network: " + a.name);
  }
  return list;
}

int RasDial(const char* connection_arg, const char* apn, const char* user, const char* password,
            char* gateway) {
  const std::string connection = connection_arg ? connection_arg : "";
  platform::RasBackend& ras = platform::GetRasBackend();
  const GatewayAddress address = GetProxyAddress(gateway ? gateway : "");
  const std::string gateway_host = address.host;

  // A network adapter is always up: only the route and the test.
  const std::string lan = GetLanGatewayAddress(connection);
  if (!lan.empty()) {
    WriteWspDebugLog(kLog, connection + " is a LAN connection with gateway IP " + lan);
    SetConnectionRoute(connection, gateway_host, lan.c_str());
    if (GatewayAnswers(gateway, connection.c_str())) return 0;
    DeleteGatewayRoute(gateway_host);
    return 1;
  }
  if (const std::string reason = ras.UnavailableReason(); !reason.empty()) {
    WriteWspDebugLog(kLog, "Dial-up is not available: " + reason);
    return -1;
  }

  const std::string entry = EntryNameOf(connection);
  const bool own_entry = HasPrefixNoCase(entry, kOwnEntryPrefix);
  if (HasPrefixNoCase(connection, "Modem: ")) {
    CreateRasProfileForModem(entry, std::string(ConnectionTarget(connection)));
  }
  bool redial = false;
  if (RasIsConnected(entry)) {
    WriteWspDebugLog(kLog, "RAS connection " + entry + " is already active");
    if (GatewayAnswers(gateway, connection.c_str()) ||
        TestViaAddresses(HostAddresses(), connection.c_str(), gateway_host, gateway)) {
      return 0;
    }
    RasHangUp(entry);
    redial = true;
  }

  uint16_t cid = 0;
  if (own_entry) {
    const std::string modem = gw::SectionNameToLinkName(entry.substr(kOwnEntryPrefix.size()));
    cid = ModemGetCidForApn(modem, apn ? apn : "", true);
  }
  const std::vector<std::string> before = HostAddresses();
  platform::RasDialParams params;
  params.entry = entry;
  if (own_entry) {
    params.number = cid != 0 ? gw::StringPrintf("*99***%u#", static_cast<unsigned>(cid)) : "*99#";
  }
  if (user) params.user = user;
  if (password) params.password = password;
  if (own_entry && apn) params.apn = apn;
  WriteWspDebugLog(kLog, "Before RasDial " + entry);
  std::string dial_log;
  const int error = ras.Dial(params, &dial_log);
  LogDialLines(dial_log);
  if (error != 0) {
    WriteWspDebugLog(
        kLog, gw::StringPrintf("Error %d (%X) from RasDial", error, static_cast<unsigned>(error)));
    if (ras.IsConnected(entry)) {
      WriteWspDebugLog(kLog, "Closing connection");
      ras.HangUp(entry);
    }
    return error;
  }
  if (!ras.IsConnected(entry)) {
    WriteWspDebugLog(kLog, "RasDial " + entry + " failed to connect");
    ras.HangUp(entry);
    return redial ? 1 : -1;
  }
  WriteWspDebugLog(kLog, "RasDial connected to " + entry);
  std::vector<std::string> fresh;
  for (const std::string& a : HostAddresses()) {
    if (std::find(before.begin(), before.end(), a) == before.end()) fresh.push_back(a);
  }
  if (TestViaAddresses(fresh, connection.c_str(), gateway_host, gateway)) return 0;
  WriteWspDebugLog(kLog,
                   std::string("Unable to connect to WAP gateway at ") + (gateway ? gateway : ""));
  RasHangUp(entry);
  return 1;
}

}  // namespace varsk
