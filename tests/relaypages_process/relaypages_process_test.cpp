// The relay user pages from the outside, driven by curl: the gateway program
// stores relay users from its administration site in the relay's account
// store; the relay's web server, with its pages installed, provisions a user,
// lets the user log in with the alias, runs the first sign-up step and lists
// the users on its own administration site.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "accounts/relay_accounts.h"
#include "core/ini.h"
#include "core/password_scramble.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_admin_pages.h"
#include "relay/delivery/relay_connection.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::WaitFor;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::optional<std::array<unsigned char, RELAY_USER_RECORD_SIZE>> FindUser(const char* phone) {
  std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
  if (!PlenkoFindUserRecord(phone, r.data())) return std::nullopt;
  return r;
}

std::string Field(const std::array<unsigned char, RELAY_USER_RECORD_SIZE>& r,
                  gw::accounts::Field field) {
  return gw::accounts::GetTextField(r.data(), field);
}

class RelayPagesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    platform::SetProgramDirectoryForTesting(dir_.path());
  }
  void TearDown() override {
    gw::SetIniFiles("", "");
    platform::SetProgramDirectoryForTesting("");
    unsetenv(platform::kProgramDirEnv);
  }
  platform::TempDir dir_;
};

TEST_F(RelayPagesProcessTest, GatewayAdministrationStoresRelayUsers) {
  const uint16_t port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) +
                                         "\r\nAdminUser=admin\r\nAdminPassword=" +
                                         gw::ScramblePassword(gw::kPasswordScrambleKey, "S3cret") +
                                         "\r\n");
  WriteFile(dir_.file("WEBADMIN/USERS.HTM"),
            "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
            "<OPTION>@@DefinedUsers@@\r\n");
  const std::string prefix = "rptest" + std::to_string(getpid()) + "_";
  ProgramProcess gateway("gorvans", dir_.path(), prefix);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gateway.Output();
  const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/ADMIN/USERS'";

  const std::string saved = Curl(
      "-u admin:s3cret --data 'SaveUser=Save&NewPhoneNumber=%2B447700900123&Alias=ann&"
      "Password=pw&ConfirmPassword=pw&FullName=Ann+%3CLee%3E' " +
      url);
  EXPECT_TRUE(Has(saved, "<OPTION SELECTED>+447700900123 - Ann &lt;Lee&gt;\r\n")) << saved;
  EXPECT_TRUE(Has(Curl("-u admin:s3cret " + url), "<OPTION>+447700900123 - Ann &lt;Lee&gt;\r\n"));
  EXPECT_TRUE(Has(Curl(url), "401 Auth Required"));

  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix));
  int code = 1;
  ASSERT_TRUE(gateway.WaitExit(&code, std::chrono::seconds(30)));
  EXPECT_EQ(code, 0);

  // The relay's store holds the user the gateway wrote.
  const auto user = FindUser("+447700900123");
  ASSERT_TRUE(user);
  EXPECT_EQ(Field(*user, gw::accounts::relay_user::kAlias), "ann");
  EXPECT_EQ(Field(*user, gw::accounts::relay_user::kFullName), "Ann <Lee>");
}

TEST_F(RelayPagesProcessTest, RelayPagesOnTheRelaysWebServer) {
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
  WriteFile(dir_.file("PLENKO.INI"),
            "[PLENKO]\r\nSystemTitle=Pix\r\nHostName=relay.example\r\nAdminUser=admin\r\n"
            "AdminPassword=" +
                gw::ScramblePassword(gw::kRelayAdminPasswordKey, "S3cret") + "\r\n");
  gw::SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
  gw::ResetRelayTextCacheForTesting();
  WriteFile(dir_.file("PLENKOADMIN/USERS.HTM"), "<OPTION>@@DefinedUsers@@\r\n");
  WriteFile(dir_.file("PLENKOUSER/INDEX.HTM"), "Hello @@FullName@@ (@@UserName@@)\r\n");
  WriteFile(dir_.file("PLENKOSIGNUP/AUTHCODE.HTM"),
            "<TITLE>@@SystemTitle@@</TITLE>code for @@PhoneNumber@@\r\n");
  WriteFile(dir_.file("PLENKOSIGNUP/INDEX.HTM"), "@@ErrorMessage@@\r\n");
  gw::Relay().settings = gw::RelaySettings{};
  gw::Relay().stop.store(false);
  gw::InstallRelayPageHandlers();

  auto listener = platform::TcpListener::Listen("127.0.0.1", FreePort());
  ASSERT_TRUE(listener);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      auto accepted = listener->Accept(100);
      if (accepted.status == platform::TcpListener::AcceptStatus::kAccepted) {
        gw::ThreadProcessConnection(std::move(accepted.socket), false);
      }
    }
  });
  const std::string base = "'http://127.0.0.1:" + std::to_string(listener->port());

  EXPECT_TRUE(Has(Curl("-u admin:S3cret " + base +
                       "/PROVISION?AdminAction=Add&PhoneNumber=%2B447700900777&Name=zed&"
                       "Password=Zpw&FullName=Zed+Z'"),
                  "\r\n\r\nOK\r\n"));
  EXPECT_TRUE(Has(Curl("-u admin:wrong " + base + "/PROVISION?AdminAction=Add&PhoneNumber=%2B1'"),
                  "HTTP/1.0 401 Auth Required"));
  const std::string user = Curl("-u ZED:zpw " + base + "/USER'");
  EXPECT_TRUE(Has(user, "Hello Zed Z (ZED)\r\n")) << user;
  EXPECT_TRUE(Has(Curl("-u zed:nope " + base + "/USER'"), "Forgot your password?"));
  const std::string code = Curl("--data 'PhoneNumber=%2B447700900888' " + base + "/SIGNUP'");
  EXPECT_TRUE(Has(code, "<TITLE>Pix</TITLE>code for +447700900888\r\n")) << code;
  EXPECT_TRUE(Has(Curl("--data 'PhoneNumber=%2B0447' " + base + "/SIGNUP'"),
                  "Invalid format for phone number"));
  const std::string list = Curl("-u admin:S3cret " + base + "/ADMIN/USERS'");
  EXPECT_TRUE(Has(list, "<OPTION>+447700900777 - Zed Z\r\n")) << list;

  stop = true;
  server.join();
}

}  // namespace
