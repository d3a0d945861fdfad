#include "core/ini.h"

#include <memory>

#include "core/strings.h"
#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

// Link numbers up to this one may leave gaps.
constexpr unsigned kLinkGapLimit = 201;

using GetFn = void (*)(const char*, const char*, const char*, char*, int);

std::string Read(GetFn fn, std::string_view section, std::string_view key, std::string_view def,
                 size_t size) {
  if (size == 0 || size > 65536) size = 65536;
  // The library writes a terminated string, so the buffer needs no clearing.
  thread_local std::unique_ptr<char[]> buf(new char[65537]);
  buf[0] = '\0';
  fn(std::string(section).c_str(), std::string(key).c_str(), std::string(def).c_str(), buf.get(),
     static_cast<int>(size));
  buf[size] = '\0';
  return std::string(buf.get());
}

}  // namespace

std::string GatewayIniString(std::string_view section, std::string_view key, std::string_view def,
                             size_t size) {
  return Read(&SMSIniGetProfileString, section, key, def, size);
}

std::string RelayIniString(std::string_view section, std::string_view key, std::string_view def,
                           size_t size) {
  return Read(&PlenkoIniGetProfileString, section, key, def, size);
}

std::string RelayHostNameOrMachine(std::string host) {
  if (host.empty()) host = platform::MachineHostName().substr(0, kRelayHostNameMax);
  return host.empty() ? std::string("localhost") : host;
}

std::string RelayUrlHostName() {
  return RelayHostNameOrMachine(RelayIniString("PLENKO", "HostName", "", kRelayHostNameMax + 1));
}

std::vector<std::pair<unsigned, std::string>> ConfiguredLinks() {
  std::vector<std::pair<unsigned, std::string>> links;
  bool previous_present = true;
  for (unsigned n = 1;; ++n) {
    if (n > kLinkGapLimit && !previous_present) break;
    std::string name = GatewayIniString("GORVAN", StringPrintf("Modem%u", n), "", 16384);
    previous_present = !name.empty();
    if (!name.empty()) links.emplace_back(n, std::move(name));
  }
  return links;
}

IniReader GatewayIniReader() {
  return [](std::string_view s, std::string_view k, std::string_view d, size_t n) {
    return GatewayIniString(s, k, d, n);
  };
}

IniReader RelayIniReader() {
  return [](std::string_view s, std::string_view k, std::string_view d, size_t n) {
    return RelayIniString(s, k, d, n);
  };
}

// Both the settings library's reader and this program's own (profile files
// read directly, such as [Inbound SMS Routing] lists) keep the scope.
IniReadScope::IniReadScope(int refresh_ms, IniScopeFiles files)
    : all_(files == IniScopeFiles::kAll) {
  IniBeginReadScope(refresh_ms);
  if (all_) platform::BeginProfileReadScope(refresh_ms);
}

IniReadScope::~IniReadScope() {
  if (all_) platform::EndProfileReadScope();
  IniEndReadScope();
}

void SetIniFiles(const std::string& gateway_ini, const std::string& relay_ini) {
  SMSIniSetFilename(gateway_ini.c_str());
  PlenkoIniSetFilename(relay_ini.c_str());
}

}  // namespace gw
