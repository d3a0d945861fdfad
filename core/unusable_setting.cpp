#include "core/unusable_setting.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/alerts.h"
#include "core/gateway_settings.h"
#include "core/ini.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

// The unusable value each key was last reported with.
struct ReportedSettings {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> values;
  // Whether values holds anything: a usable value read on every message
  // then costs no lock while nothing was ever reported.
  std::atomic<bool> any{false};
};

ReportedSettings& Reported() {
  static ReportedSettings reported;
  return reported;
}

}  // namespace

bool NumberSettingUsable(std::string_view text, long min, long max) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return true;
  const size_t end = text.find_last_not_of(" \t") + 1;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i == end || end - i > 12) return false;
  for (size_t k = i; k < end; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  const long v = SettingNumber(text);
  return v >= min && v <= max;
}

long WorkerCount(std::string_view text) {
  const long count = SettingNumber(text);
  return count < 1 ? 1 : (count > kMaxWorkerThreads ? kMaxWorkerThreads : count);
}

long ReportedWorkerCount(std::string_view key, std::string_view text) {
  const long count = WorkerCount(text);
  if (!NumberSettingUsable(text, 0, kMaxWorkerThreads)) {
    ReportUnusableSetting(key, text, std::to_string(count));
  }
  return count;
}

long CheckedNumberSetting(std::string_view key, std::string_view text, long min, long max, long def,
                          std::string_view used) {
  const bool usable = NumberSettingUsable(text, min, max);
  if (usable) {
    ReportUnusableSettingOnce(key, text, true, {});
  } else {
    ReportUnusableSettingOnce(key, text, false,
                              used.empty() ? std::to_string(def) : std::string(used));
  }
  if (!usable || text.find_first_not_of(" \t") == std::string_view::npos) return def;
  return SettingNumber(text);
}

void ReportUnusableSettingOnce(std::string_view key, std::string_view value, bool usable,
                               std::string_view used) {
  ReportedSettings& r = Reported();
  if (usable && !r.any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.values.find(key);
  if (usable) {
    if (it != r.values.end()) r.values.erase(it);
  } else if (it == r.values.end() || it->second != value) {
    r.values.insert_or_assign(std::string(key), std::string(value));
    r.any.store(true, std::memory_order_release);
    ReportUnusableSetting(key, value, used);
  }
}

std::string GatewaySettingName(std::string_view section, std::string_view key) {
  if (platform::EqualsNoCase(section, "GORVAN")) return std::string(key);
  return "[" + std::string(section) + "] " + std::string(key);
}

long GatewayNumberSetting(std::string_view section, std::string_view key, long min, long max,
                          long def, std::string_view used) {
  return CheckedNumberSetting(GatewaySettingName(section, key),
                              GatewayIniString(section, key, "", 100), min, max, def, used);
}

void ForgetReportedSettingsForTesting() {
  ReportedSettings& r = Reported();
  std::lock_guard<std::mutex> guard(r.lock);
  r.values.clear();
}

std::string DirectorySettingPath(std::string_view setting) {
  std::string dir(setting);
  for (auto& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

void ReportUnusableSetting(std::string_view key, std::string_view value, std::string_view used) {
  ReportServiceEvent(kAlertWarning, std::string(key) + "=" + std::string(value) +
                                        " cannot be used; using " + std::string(used) +
                                        " instead.");
}

}  // namespace gw
