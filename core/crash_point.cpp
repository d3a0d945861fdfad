#include "core/crash_point.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace gw {
namespace {

struct CrashAt {
  std::string name;  // empty: no crash point
  long nth = 1;
  std::atomic<long> seen{0};

  CrashAt() {
    const char* value = ::getenv("GW_CRASH_AT");
    if (!value) return;
    name = value;
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
      nth = std::atol(name.c_str() + colon + 1);
      name.resize(colon);
    }
  }
};

const CrashAt& Settings() {
  static const CrashAt* at = new CrashAt;  // read once, used until the process ends
  return *at;
}

}  // namespace

void CrashPoint(const char* name) {
  const CrashAt& at = Settings();
  if (at.name.empty() || at.name != name) return;
  if (const_cast<CrashAt&>(at).seen.fetch_add(1) + 1 == at.nth) ::_exit(kCrashPointExitCode);
}

}  // namespace gw
