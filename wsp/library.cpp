#include "wsp/library.h"

#include <algorithm>
#include <vector>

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

namespace {

std::string& ThreadDumpSecret() {
  thread_local std::string secret;
  return secret;
}

}  // namespace

void SetThreadDumpSecret(std::string_view secret) {
  ThreadDumpSecret().assign(secret);
}

void DumpWspPacket(std::string_view routine, std::span<const uint8_t> octets) {
  if (!DebugOn()) return;
  // Only the head that the trace shows is copied, with room behind it for a
  // secret that begins inside it.
  const std::string& secret = ThreadDumpSecret();
  const size_t copied = std::min(octets.size(), gw::kPacketDumpMaxBytes + secret.size());
  std::vector<uint8_t> shown(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(copied));
  if (!secret.empty()) {
    const std::span<const uint8_t> needle(reinterpret_cast<const uint8_t*>(secret.data()),
                                          secret.size());
    for (auto at = std::search(shown.begin(), shown.end(), needle.begin(), needle.end());
         at != shown.end(); at = std::search(at, shown.end(), needle.begin(), needle.end())) {
      at = std::fill_n(at, needle.size(), static_cast<uint8_t>('*'));
    }
  }
  gw::WritePacketDump(shown, octets.size(),
                      [&](const std::string& line) { WriteWspDebugLog(routine, line); });
}

long ReadWspSettingNumber(std::string_view key) {
  return platform::GetProfileInt(SettingsPath(), kSettingsSection, key, 0);
}

}  // namespace varsk
