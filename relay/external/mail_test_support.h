// Shared pieces of the relay's mail tests: a spool fixture with fresh relay
// settings and texts, and gateway accounts in the account file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/spool_test_support.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"

namespace gw::testing_support {

// Adds a gateway account with the password (none when empty) that may or
// may not log in by SMTP.
inline void AddMailAccount(const char* name, const char* password, bool smtp_login) {
  void* h = nullptr;
  ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
  SmsAccountRecord r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.password, sizeof r.password, "%s", password);
  r.EnableSmtpLogin = smtp_login ? 1 : 0;
  EXPECT_NE(SMSAddUser(h, &r), 0);
  SMSCloseUserFile(h);
}

// A spool fixture whose relay starts with default settings, not stopping,
// and with its texts read afresh.
class RelayMailTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().stop.store(false);
    ResetRelayTextCacheForTesting();
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }
};

}  // namespace gw::testing_support
