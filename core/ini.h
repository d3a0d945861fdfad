// Reads of the two settings files through the settings library, so that every
// module of the process reads the same files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gateway_settings.h"

namespace gw {

// A value of GORVAN.INI: the default when the file, section or key is
// missing; cut to size - 1 characters (size 0: no cut beyond the library's
// limit).
std::string GatewayIniString(std::string_view section, std::string_view key,
                             std::string_view def = "", size_t size = 8192);
// The same for PLENKO.INI.
std::string RelayIniString(std::string_view section, std::string_view key,
                           std::string_view def = "", size_t size = 8192);
// Longest relay host name taken ([PLENKO] HostName and its per-sender
// replacements).
inline constexpr size_t kRelayHostNameMax = 249;
// The relay's name for itself given the HostName read (host): host, or
// while it is empty, this machine's own name ("localhost" when it has none).
// URLs, message ids and mail never go out without a host.
std::string RelayHostNameOrMachine(std::string host);
// The host that URLs of the relay's stored messages name, for phones to
// fetch them by: [PLENKO] HostName of PLENKO.INI, or while that is missing
// or empty, this machine's own name (RelayHostNameOrMachine).
std::string RelayUrlHostName();
// The configured SMSC links, [GORVAN] Modem<n>: index and name of each, in
// order. Gaps are allowed up to Modem201; past it the first gap ends the
// list.
std::vector<std::pair<unsigned, std::string>> ConfiguredLinks();

// Readers of the two files for code that takes an IniReader.
IniReader GatewayIniReader();
IniReader RelayIniReader();

// Which reads an IniReadScope covers.
enum class IniScopeFiles {
  // The two settings files and every other profile file the program reads.
  kAll,
  // The two settings files only: profile files that other threads change
  // while the scope lives (the relay's message status files) are read
  // afresh.
  kSettingsOnly,
};

// While one lives on a thread, the thread's reads of the two settings files
// (through the settings library, the SMPP library's included) look at each
// file for changes once per refresh_ms, not at every read; its own writes
// are seen at once. Opened around a link's passes and around one message.
class IniReadScope {
 public:
  explicit IniReadScope(int refresh_ms = 1000, IniScopeFiles files = IniScopeFiles::kAll);
  ~IniReadScope();
  IniReadScope(const IniReadScope&) = delete;
  IniReadScope& operator=(const IniReadScope&) = delete;

 private:
  bool all_;
};

// Names the two files for the whole process.
void SetIniFiles(const std::string& gateway_ini, const std::string& relay_ini);

}  // namespace gw
