#include "core/unusable_setting.h"

#include "core/alerts.h"
#include "core/gateway_settings.h"

namespace gw {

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
