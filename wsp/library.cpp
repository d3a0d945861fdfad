#include "wsp/library.h"

#include "core/mms_content.h"
#include "core/strings.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"

namespace varsk {
namespace {

gw::DebugLogOptions LogOptions() {
  gw::DebugLogOptions o;
  o.file_name = "VARSKDEBUG.LOG";
  o.tag = gw::DebugLineTag::kThreadIdHex;
  // A log written earlier today is appended to; one from another day is
  // moved aside at the first line.
  o.roll_at_first_line = false;
  o.date_from_modification_time = false;
  return o;
}

bool ReadDebugSetting() {
  return gw::IsTrueSetting(
      platform::GetProfileString(SettingsPath(), kSettingsSection, "Debug", "No"));
}

}  // namespace

std::string GetHostProgramDirectory() {
  return platform::GetProgramDirectory();
}

std::string SettingsPath() {
  return platform::JoinPath(GetHostProgramDirectory(), "VARSK.INI");
}

gw::DebugLog& WspDebugLog() {
  static gw::DebugLog log(LogOptions());
  static const bool configured = [] {
    log.SetMaxSizeBytes(0);  // this log rolls over only by day
    log.SetEnabled(ReadDebugSetting());
    return true;
  }();
  (void)configured;
  return log;
}

void ReadWspSettings() {
  WspDebugLog().SetEnabled(ReadDebugSetting());
}

void WriteWspDebugLog(std::string_view routine, std::string_view text) {
  WspDebugLog().Write(routine, text);
}

void DumpWspPacket(std::string_view routine, std::span<const uint8_t> octets) {
  if (!DebugOn()) return;
  WriteWspDebugLog(routine, gw::StringPrintf("Packet Length is %zu bytes", octets.size()));
  for (const std::string& line : gw::FormatPacketDump(octets)) WriteWspDebugLog(routine, line);
}

long ReadWspSettingNumber(std::string_view key) {
  return platform::GetProfileInt(SettingsPath(), kSettingsSection, key, 0);
}

}  // namespace varsk
