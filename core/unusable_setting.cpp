#include "core/unusable_setting.h"

#include <atomic>
#include <cstdint>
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

std::optional<long> WholeNumber(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMaxSettingMagnitude) return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<long> NumberReading::Value(long number) const {
  if (bits == 0) {
    if (number < min || number > max) return std::nullopt;
    return number;
  }
  const uint32_t word = static_cast<uint32_t>(number);  // modulo 2^32: -1 is all bits set
  return static_cast<long>(bits >= 32 ? word : word & ((uint32_t{1} << bits) - 1));
}

bool NumberSettingUsable(std::string_view text, long min, long max) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) return true;
  const std::optional<long> number = WholeNumber(text);
  return number && *number >= min && *number <= max;
}

long WorkerCount(std::string_view text) {
  const long count = SettingNumber(text);
  return count < 1 ? 1 : (count > kMaxWorkerThreads ? kMaxWorkerThreads : count);
}

long ReportedWorkerCount(std::string_view key, std::string_view text, NumberReading reading) {
  const long count = WorkerCount(text);
  if (text.find_first_not_of(" \t") != std::string_view::npos) {
    const std::optional<long> number = WholeNumber(text);
    if (!number || !reading.Value(*number)) {
      ReportUnusableSetting(key, text, std::to_string(count));
    }
  }
  return count;
}

long CheckedNumberSetting(std::string_view key, std::string_view text, NumberReading reading,
                          long def, std::string_view used) {
  std::optional<long> value;
  if (text.find_first_not_of(" \t") == std::string_view::npos) {
    value = def;
  } else if (const std::optional<long> number = WholeNumber(text)) {
    value = reading.Value(*number);
  }
  if (value) {
    ReportUnusableSettingOnce(key, text, true, {});
    return *value;
  }
  ReportUnusableSettingOnce(key, text, false,
                            used.empty() ? std::to_string(def) : std::string(used));
  return def;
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

long GatewayNumberSetting(std::string_view section, std::string_view key, NumberReading reading,
                          long def, std::string_view used) {
  return CheckedNumberSetting(GatewaySettingName(section, key),
                              GatewayIniString(section, key, "", 100), reading, def, used);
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
