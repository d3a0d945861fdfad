// The accounts the relay's mail tests use, written into a program directory
// before the relay starts: the gateway account bob (a mailbox, SMTP login,
// password Secret) and the relay user +4911111 with the password given (none
// when empty). A test that includes this links plenkodll and sulmo.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "platform/os/program_dir.h"
#include "platform/sulmo/sulmo_api.h"

namespace testing_support {

inline void AddMailAccounts(const std::string& program_dir, const std::string& relay_password) {
  setenv(platform::kProgramDirEnv, program_dir.c_str(), 1);
  void* h = nullptr;
  ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
  SmsAccountRecord account{};
  std::snprintf(account.name, sizeof account.name, "%s", "bob");
  std::snprintf(account.password, sizeof account.password, "%s", "Secret");
  account.EnableSmtpLogin = 1;
  EXPECT_NE(SMSAddUser(h, &account), 0);
  SMSCloseUserFile(h);
  std::vector<unsigned char> user(RELAY_USER_RECORD_SIZE + 64, 0);
  std::memcpy(user.data(), "+4911111", 8);  // phone number
  std::memcpy(user.data() + 102, relay_password.data(),
              std::min<size_t>(relay_password.size(), 50));  // password
  EXPECT_NE(PlenkoAddUser(user.data()), 0);
  unsetenv(platform::kProgramDirEnv);
}

}  // namespace testing_support
