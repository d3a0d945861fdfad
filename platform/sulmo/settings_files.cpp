// The two settings files of the process and the operator presets.
#include <memory>
#include <mutex>
#include <string>

#include "platform/os/profile.h"
#include "platform/sulmo/sqlite_store.h"
#include "platform/sulmo/sulmo_api.h"

namespace platform::sulmo {
namespace {

// The files named by the programs at start-up; every module of the process
// reads through them.
struct SettingsFiles {
  std::mutex mu;
  std::shared_ptr<const std::string> gateway = std::make_shared<const std::string>();
  std::shared_ptr<const std::string> relay = std::make_shared<const std::string>();
};

SettingsFiles& Files() {
  static SettingsFiles files;
  return files;
}

using FileMember = std::shared_ptr<const std::string> SettingsFiles::*;

void SetFile(FileMember which, const char* path) {
  auto name = std::make_shared<const std::string>(path ? path : "");
  SettingsFiles& f = Files();
  std::lock_guard<std::mutex> lock(f.mu);
  f.*which = std::move(name);
}

void GetString(FileMember which, const char* section, const char* key, const char* def,
               char* buffer, int size) {
  if (!buffer || size <= 0) return;
  // The default may live in the caller's buffer itself.
  std::string fallback = def ? def : "";
  buffer[0] = '\0';
  std::shared_ptr<const std::string> path;
  {
    SettingsFiles& f = Files();
    std::lock_guard<std::mutex> lock(f.mu);
    path = f.*which;
  }
  if (!section || !key) {
    CopyOut(fallback, buffer, size);
    return;
  }
  // With no file named the read finds nothing and gives the default.
  CopyOut(GetProfileString(*path, section, key, fallback, static_cast<std::size_t>(size)), buffer,
          size);
}

}  // namespace
}  // namespace platform::sulmo

extern "C" {

void SMSIniSetFilename(const char* path) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::SetFile(&platform::sulmo::SettingsFiles::gateway, path);
    return 0;
  });
}

void PlenkoIniSetFilename(const char* path) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::SetFile(&platform::sulmo::SettingsFiles::relay, path);
    return 0;
  });
}

void SMSIniGetProfileString(const char* section, const char* key, const char* def, char* buffer,
                            int size) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::GetString(&platform::sulmo::SettingsFiles::gateway, section, key, def, buffer,
                               size);
    return 0;
  });
}

void PlenkoIniGetProfileString(const char* section, const char* key, const char* def, char* buffer,
                               int size) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::GetString(&platform::sulmo::SettingsFiles::relay, section, key, def, buffer,
                               size);
    return 0;
  });
}

void IniBeginReadScope(int refresh_ms) {
  platform::BeginProfileReadScope(refresh_ms);
}

void IniEndReadScope(void) {
  platform::EndProfileReadScope();
}

int IniReadScopeActive(void) {
  return platform::InProfileReadScope() ? 1 : 0;
}

}  // extern "C"
