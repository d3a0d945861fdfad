// The shipped pages in a real browser: a fresh program directory gets the
// pages as the build ships them, the gateway and the relay run in it, and
// headless Chromium (driven by browser_pages.py) clicks through the web menu,
// a distribution list, the administration of SMS accounts, the relay's
// sign-up, user, password and administration pages and the login page of the
// MMS-to-SMS link server. The test then reads what the forms changed: the
// account file, the relay's user store, the list files and the queue files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/password_scramble.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Shell quoting of one argument.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

class PagesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::CopyShippedPages(dir_.path()));
    gateway_port_ = FreePort();
    relay_port_ = FreePort();
    link_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(gateway_port_) +
                  "\r\nAdminUser=admin\r\nAdminPassword=" +
                  gw::ScramblePassword(gw::kPasswordScrambleKey, kGatewayPassword) + "\r\n");
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nSystemTitle=Pix\r\nHostName=mms.example\r\nDomainName=mms.example\r\n"
                  "AdminUser=admin\r\nAdminPassword=" +
                  gw::ScramblePassword(gw::kPasswordScrambleKey, kRelayPassword) + "\r\n");
    // An SMS route, whose link server shows the MMS-to-SMS login page.
    WriteFile(
        dir_.file("VASPOUT/smsroute/VASP.INI"),
        "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(link_port_) + "\r\n");
    // One operator for the numbers of +44: the user fills in the home page.
    WriteFile(dir_.file("PLENKOUSER/Operators.ini"),
              "[+44 - Example Mobile]\r\nCountry=United Kingdom\r\nOperator=Example Mobile\r\n"
              "OTA_BEARER=GPRS\r\nOTA_NAME=Example Mobile\r\nOTA_PROXY=10.0.0.1\r\n"
              "OTA_GPRS_ACCESSPOINTNAME=internet\r\nOTA_URL=@@Your home page@@\r\n");
  }

  void TearDown() override {
    platform::SetProgramDirectoryForTesting("");
    unsetenv(platform::kProgramDirEnv);
  }

  // Stops the gateway as an operator would and expects a clean end. The
  // relay is left to the end of the test: with an SMS route it takes up to
  // half a minute to notice the stop, and its stores are read while it runs,
  // as the gateway and the configuration program read them.
  void StopGateway(ProgramProcess& gateway) {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gateway.WaitExit(&code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0) << gateway.Output();
  }

  // The stores are read through their libraries, in this program directory.
  void UseProgramDirectory() {
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    platform::SetProgramDirectoryForTesting(dir_.path());
  }

  std::optional<SmsAccountRecord> FindAccount(const char* name) {
    std::optional<SmsAccountRecord> out;
    void* h = nullptr;
    if (SMSOpenUserFile(&h, SMS_USER_FILE_READ)) {
      SmsAccountRecord r{};
      if (SMSFindUserRecord(h, name, &r)) out = r;
      SMSCloseUserFile(h);
    }
    return out;
  }

  std::optional<std::array<unsigned char, RELAY_USER_RECORD_SIZE>> FindRelayUser(
      const char* phone) {
    std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
    if (!PlenkoFindUserRecord(phone, r.data())) return std::nullopt;
    return r;
  }

  // The queue files of the gateway that hold every part.
  std::vector<std::string> QueueFilesWith(const std::vector<std::string>& parts) const {
    return testing_support::FilesHoldingAll(dir_.file("Q"), parts);
  }

  static constexpr const char* kGatewayPassword = "S3cret";
  static constexpr const char* kRelayPassword = "R3lay";
  platform::TempDir dir_;
  std::string prefix_ = "pages" + std::to_string(getpid()) + "_";
  uint16_t gateway_port_ = 0;
  uint16_t relay_port_ = 0;
  uint16_t link_port_ = 0;
};

TEST_F(PagesBrowserTest, ShippedPagesWorkInABrowser) {
  ProgramProcess gateway("gorvans", dir_.path(), prefix_);
  ProgramProcess relay("plenko", dir_.path(), prefix_);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_port_); })) << gateway.Output();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_); })) << relay.Output();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(link_port_); })) << relay.Output();

  const std::string script = std::string(GW_PAGES_TEST_DIR) + "/browser_pages.py";
  const std::string out = testing_support::RunCommand(
      "/usr/bin/python3 " + Quoted(script) + " " + std::to_string(gateway_port_) + " " +
      std::to_string(relay_port_) + " " + std::to_string(link_port_) + " " + Quoted(dir_.path()) +
      " " + kGatewayPassword + " " + kRelayPassword + " " + std::to_string(FreePort()) +
      " 2>&1; echo \"exit=$?\"");
  EXPECT_TRUE(Has(out, "exit=0")) << out;
  StopGateway(gateway);
  UseProgramDirectory();

  // The administration pages: alice created and changed, bob created and
  // deleted with his directory.
  const std::optional<SmsAccountRecord> alice = FindAccount("alice");
  ASSERT_TRUE(alice);
  EXPECT_STREQ(alice->full_name, "Alice Smith");
  EXPECT_STREQ(alice->password, "pw1");
  EXPECT_EQ(alice->EnableSmppLogin, 1);
  EXPECT_EQ(alice->web_login_disabled, 0);
  EXPECT_EQ(alice->web_menu_option, 177);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("USERS/alice/SMS.CTR")));
  EXPECT_FALSE(FindAccount("bob"));

  // The distribution list and the address book entry its member made.
  EXPECT_EQ(ReadFile(dir_.file("DLists/Friends.TXT")), "0770900123 - Ann\r\n");
  EXPECT_EQ(ReadFile(dir_.file("DLists/ADDRESS.LST")), "0770900123 - Ann\r\n");

  // The messages the pages sent: the menu's text to the list, browser
  // settings from the OTA page and from the user pages, the sign-up code, the
  // user's test SMS and the recovered password.
  EXPECT_EQ(QueueFilesWith({"PhoneNumber=0770900123\r\n", "Data=Hello from the menu\r\n"}).size(),
            1u);
  EXPECT_FALSE(QueueFilesWith({"PhoneNumber=+447700900222\r\n", "C34FC002"}).empty());
  EXPECT_FALSE(QueueFilesWith({"PhoneNumber=+447700900123\r\n", "C34FC002"}).empty());
  EXPECT_EQ(QueueFilesWith({"PhoneNumber=+447700900123\r\n",
                            "Data=Your authorization code for Pix sign-up is "})
                .size(),
            1u);
  EXPECT_EQ(
      QueueFilesWith({"PhoneNumber=+447700900123\r\n", "Data=Test from the user page\r\n"}).size(),
      1u);
  EXPECT_EQ(QueueFilesWith({"PhoneNumber=+447700900123\r\n",
                            "Data=Pix Login -- Username: ann  Password: pw2\r\n"})
                .size(),
            1u);

  // The relay user from the sign-up, renamed on the user pages.
  const auto user = FindRelayUser("+447700900123");
  ASSERT_TRUE(user);
  EXPECT_EQ(gw::accounts::GetTextField(user->data(), gw::accounts::relay_user::kAlias), "ann");
  EXPECT_EQ(gw::accounts::GetTextField(user->data(), gw::accounts::relay_user::kFullName),
            "Ann Smith");
  EXPECT_EQ(gw::accounts::GetTextField(user->data(), gw::accounts::relay_user::kPassword), "pw2");
}

// Values that others chose hold markup: an account and a relay user
// provisioned through /PROVISION, a list and address-book entries made
// through /DLists and /AddrBook, submission parameters the result and error
// pages echo. Chromium (driven by hostile_values.py) must see them as text on
// every page that shows them.
TEST_F(PagesBrowserTest, ValuesOthersChoseShowAsText) {
  ProgramProcess gateway("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_port_); })) << gateway.Output();
  const std::string script = std::string(GW_PAGES_TEST_DIR) + "/hostile_values.py";
  const std::string out = testing_support::RunCommand(
      "/usr/bin/python3 " + Quoted(script) + " " + std::to_string(gateway_port_) + " " +
      kGatewayPassword + " " + std::to_string(FreePort()) + " 2>&1; echo \"exit=$?\"");
  EXPECT_TRUE(Has(out, "exit=0")) << out;
  StopGateway(gateway);
}

}  // namespace
