#include "core/account_record.h"

#include <cstring>
#include <string>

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

}  // namespace gw
