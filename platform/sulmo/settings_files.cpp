// The two settings files of the process and the operator presets.
#include <atomic>
#include <cstdint>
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
struct Names {
  std::shared_ptr<const std::string> gateway = std::make_shared<const std::string>();
  std::shared_ptr<const std::string> relay = std::make_shared<const std::string>();
};

struct SettingsFiles {
  std::mutex mu;
  Names names;
  // Counts the changes of names: a thread reads them again only after one.
  std::atomic<uint64_t> generation{1};
};

SettingsFiles& Files() {
  static SettingsFiles files;
  return files;
}

using FileMember = std::shared_ptr<const std::string> Names::*;

void SetFile(FileMember which, const char* path) {
  auto name = std::make_shared<const std::string>(path ? path : "");
  SettingsFiles& f = Files();
  std::lock_guard<std::mutex> lock(f.mu);
  f.names.*which = std::move(name);
  f.generation.fetch_add(1, std::memory_order_release);
}

// The names as this thread last read them: every setting a thread reads
// needs them, and the threads would otherwise all queue on one lock for
// names that hardly ever change.
const Names& CurrentNames() {
  thread_local Names names;
  thread_local uint64_t seen = 0;
  SettingsFiles& f = Files();
  if (const uint64_t now = f.generation.load(std::memory_order_acquire); now != seen) {
    std::lock_guard<std::mutex> lock(f.mu);
    names = f.names;
    seen = f.generation.load(std::memory_order_relaxed);
  }
  return names;
}

void GetString(FileMember which, const char* section, const char* key, const char* def,
               char* buffer, int size) {
  if (!buffer || size <= 0) return;
  // The default may live in the caller's buffer itself.
  std::string fallback = def ? def : "";
  buffer[0] = '\0';
  if (!section || !key) {
    CopyOut(fallback, buffer, size);
    return;
  }
  const std::string& path = *(CurrentNames().*which);
  // With no file named the read finds nothing and gives the default.
  CopyOut(GetProfileString(path, section, key, fallback, static_cast<std::size_t>(size)), buffer,
          size);
}

}  // namespace
}  // namespace platform::sulmo

extern "C" {

void SMSIniSetFilename(const char* path) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::SetFile(&platform::sulmo::Names::gateway, path);
    return 0;
  });
}

void PlenkoIniSetFilename(const char* path) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::SetFile(&platform::sulmo::Names::relay, path);
    return 0;
  });
}

void SMSIniGetProfileString(const char* section, const char* key, const char* def, char* buffer,
                            int size) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::GetString(&platform::sulmo::Names::gateway, section, key, def, buffer,
                               size);
    return 0;
  });
}

void PlenkoIniGetProfileString(const char* section, const char* key, const char* def, char* buffer,
                               int size) {
  platform::sulmo::NoThrow(0, [&] {
    platform::sulmo::GetString(&platform::sulmo::Names::relay, section, key, def, buffer,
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
