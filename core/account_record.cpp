#include "core/account_record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/os/whole_number.h"

namespace gw {

bool FindAccountRecord(std::string_view name, SmsAccountRecord& record) {
  void* handle = nullptr;
  if (SMSOpenUserFile(&handle, SMS_USER_FILE_READ) == 0) return false;
  std::memset(&record, 0, sizeof record);
  const std::string key(name);
  const bool found = SMSFindUserRecord(handle, key.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found;
}

std::optional<int64_t> ThrottleSpeedInterval(std::string_view text) {
  auto is_digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // Numbers are read up to this value, so no text can overflow them.
  constexpr int64_t kNumberCap = 1000000000;
  auto read_number = [&](size_t& i) {
    int64_t n = 0;
    for (; is_digit(i); ++i) n = std::min<int64_t>(n * 10 + (text[i] - '0'), kNumberCap);
    return n;
  };
  size_t i = 0;
  if (!is_digit(0)) return std::nullopt;
  const int64_t per = read_number(i);
  while (i < text.size() && text[i] == ' ') ++i;
  int64_t seconds = 0;
  if (i < text.size() && text[i] == '/') {
    ++i;
    seconds = read_number(i);
  }
  if (seconds == 0) seconds = 1;
  if (per == 0) return std::nullopt;
  return seconds * 1000 / per;
}

std::optional<std::string> ThrottleSpeedText(std::string_view text) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) return std::string();
  const size_t slash = text.find('/');
  const std::optional<long> count = platform::ParseWholeNumber(text.substr(0, slash));
  if (!count) return std::nullopt;
  std::string speed = std::to_string(*count);
  if (slash != std::string_view::npos) {
    const std::optional<long> seconds = platform::ParseWholeNumber(text.substr(slash + 1));
    if (!seconds) return std::nullopt;
    speed += '/';
    speed += std::to_string(*seconds);
  }
  if (speed.size() > kThrottleSpeedMax) return std::nullopt;
  return speed;
}

}  // namespace gw
