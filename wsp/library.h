// Process-wide frame of the WSP library: its settings file VARSK.INI, its
// debug log VARSKDEBUG.LOG (both in the host program's directory) and the
// packet traces written into that log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/debug_log.h"

namespace varsk {

// The section of VARSK.INI that the library reads.
inline constexpr std::string_view kSettingsSection = "VARSK";

// The directory of the host program (no trailing slash).
std::string GetHostProgramDirectory();
// Path of VARSK.INI.
std::string SettingsPath();

// The library's debug log. Lines carry the thread id in hexadecimal; the log
// is opened at the first line of the process and moved to VARSKDEBUG.BAK when
// it dates from another day. [VARSK] Debug switches the file on; it is read
// at the first use of the log.
gw::DebugLog& WspDebugLog();
// Reads [VARSK] Debug again (the host reads it once; tests change it).
void ReadWspSettings();
inline bool DebugOn() {
  return WspDebugLog().enabled();
}

// One line under the routine name; always echoed to the error stream.
void WriteWspDebugLog(std::string_view routine, std::string_view text);
// "Packet Length is %u bytes" and a hex and text dump of the octets under the
// routine name; only with debug on.
void DumpWspPacket(std::string_view routine, std::span<const uint8_t> octets);
// The password of the request this thread is encoding (empty: none): the
// dumps of this thread show it as asterisks wherever it occurs.
void SetThreadDumpSecret(std::string_view secret);

// A number of [VARSK]: the decimal number at the start of the value, 0 when
// the key is missing, empty or not a number. Read from the file at each call.
long ReadWspSettingNumber(std::string_view key);

}  // namespace varsk
