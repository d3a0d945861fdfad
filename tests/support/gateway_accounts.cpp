#include <cstdio>
#include <cstdlib>

#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"

namespace testing_support {

bool AddGatewayAccount(const std::string& program_dir, const std::string& name,
                       const std::string& password, bool smpp_login, bool mail_login) {
  setenv("TIRZEL_PROGRAM_DIR", program_dir.c_str(), 1);
  void* h = nullptr;
  bool added = false;
  if (SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE) != 0) {
    SmsAccountRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    std::snprintf(r.password, sizeof r.password, "%s", password.c_str());
    r.EnableSmppLogin = smpp_login ? 1 : 0;
    r.EnableSmtpLogin = mail_login ? 1 : 0;
    added = SMSAddUser(h, &r) != 0;
    SMSCloseUserFile(h);
  }
  unsetenv("TIRZEL_PROGRAM_DIR");
  return added;
}

}  // namespace testing_support
