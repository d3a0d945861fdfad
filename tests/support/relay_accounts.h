// Accounts the relay's tests write into a program directory before the relay
// starts. A test that includes this links plenkodll (and sulmo for
// AddMailAccounts).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "platform/os/program_dir.h"
#include "platform/sulmo/sulmo_api.h"

namespace testing_support {

// The gateway account bob (a mailbox, SMTP login, password Secret) and the
// relay user +4911111 with the password given (none when empty).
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

// The inbound VASP account name (password Secret) with the one permission
// given set (gw::accounts::vasp_account::kAllowMm1, kAllowMm7, ...) and the
// sender address its messages have when they name none (none when empty).
inline void AddVaspAccount(const std::string& program_dir, const std::string& name,
                           gw::accounts::Field allowed, const std::string& sender = {}) {
  namespace vasp = gw::accounts::vasp_account;
  setenv(platform::kProgramDirEnv, program_dir.c_str(), 1);
  std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
  gw::accounts::SetTextField(r.data(), vasp::kName, name);
  gw::accounts::SetTextField(r.data(), vasp::kPassword, "Secret");
  if (!sender.empty()) gw::accounts::SetTextField(r.data(), vasp::kSenderAddress, sender);
  r[allowed.offset] = 1;
  EXPECT_NE(VASPAddUser(r.data()), 0);
  unsetenv(platform::kProgramDirEnv);
}

}  // namespace testing_support
