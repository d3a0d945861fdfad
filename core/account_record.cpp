#include "core/account_record.h"

#include <cstring>
#include <string>

namespace gw {
namespace {

// A whole number from 1 without the blanks and tabs around it and without
// its leading zeros; nullopt for anything else.
std::optional<std::string_view> PositiveNumber(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const size_t significant = text.find_first_not_of('0');
  if (significant == std::string_view::npos) return std::nullopt;  // 0
  return text.substr(significant);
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
  const std::optional<std::string_view> count = PositiveNumber(text.substr(0, slash));
  if (!count) return std::nullopt;
  std::string speed(*count);
  if (slash != std::string_view::npos) {
    const std::optional<std::string_view> seconds = PositiveNumber(text.substr(slash + 1));
    if (!seconds) return std::nullopt;
    speed += '/';
    speed += *seconds;
  }
  if (speed.size() > kThrottleSpeedMax) return std::nullopt;
  return speed;
}

}  // namespace gw
