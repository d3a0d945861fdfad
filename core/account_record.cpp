#include "core/account_record.h"

#include <cstring>
#include <string>

#include "platform/os/whole_number.h"

namespace gw {
namespace {

// A whole number from 1, blanks and tabs around it allowed.
std::optional<long> PositiveNumber(std::string_view text) {
  const std::optional<long> n = platform::ParseWholeNumber(text);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

}  // namespace

bool FindAccountRecord(std::string_view name, SmsAccountRecord& record) {
  void* handle = nullptr;
  if (SMSOpenUserFile(&handle, SMS_USER_FILE_READ) == 0) return false;
  std::memset(&record, 0, sizeof record);
  const std::string key(name);
  const bool found = SMSFindUserRecord(handle, key.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found;
}

std::optional<std::string> ThrottleSpeedText(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<long> count = PositiveNumber(text.substr(0, slash));
  if (!count) return std::nullopt;
  std::string speed = std::to_string(*count);
  if (slash != std::string_view::npos) {
    const std::optional<long> seconds = PositiveNumber(text.substr(slash + 1));
    if (!seconds) return std::nullopt;
    speed += '/';
    speed += std::to_string(*seconds);
  }
  if (speed.size() > kThrottleSpeedMax) return std::nullopt;
  return speed;
}

}  // namespace gw
