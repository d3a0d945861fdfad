// A relay user on the running relay, driven by curl: the gateway and the
// relay run in a fresh program directory with the shipped pages, the
// administrator provisions one user, and the user works the self-service
// pages. What reaches the gateway's queue and the relay's user store is
// checked afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/password_scramble.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr const char* kPhone = "+447700900123";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RelayUsersProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::CopyShippedPages(dir_.path()));
    gateway_port_ = FreePort();
    relay_port_ = FreePort();
    smtp_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(gateway_port_) + "\r\n");
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port_) +
                  "\r\nSystemTitle=Pix\r\nHostName=mms.example\r\nAdminUser=admin\r\n"
                  "MSISDNHeader=X-MSISDN\r\nMSISDNHeaderGateways=127.0.0.1\r\n"
                  "MSISDNHeaderAutoProvision=Yes\r\nDomainName=mms.example\r\nSMTPPort=" +
                  std::to_string(smtp_port_) +
                  "\r\n"
                  "AdminPassword=" +
                  gw::ScramblePassword(gw::kPasswordScrambleKey, "R3lay") + "\r\n");
    WriteFile(dir_.file("PLENKOUSER/Operators.ini"),
              "[+44 - Example Mobile]\r\nCountry=United Kingdom\r\nOperator=Example Mobile\r\n"
              "OTA_BEARER=GPRS\r\nOTA_NAME=Example Mobile\r\nOTA_PROXY=10.0.0.1\r\n"
              "OTA_GPRS_ACCESSPOINTNAME=internet\r\nOTA_URL=@@Your home page@@\r\n");
    gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(gateway_->Start());
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_port_); })) << gateway_->Output();
    ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_) && PortOpen(smtp_port_); }))
        << relay_->Output();
    ASSERT_TRUE(Has(Curl("-u admin:R3lay " +
                         Url("/PROVISION?AdminAction=Add&PhoneNumber=%2B447700900123&Name=ann&"
                             "Password=pw&FullName=Ann")),
                    "\r\n\r\nOK\r\n"));
  }
  void TearDown() override {
    if (gateway_) {
      EXPECT_TRUE(testing_support::RequestGatewayStop(prefix_));
      int code = 1;
      EXPECT_TRUE(gateway_->WaitExit(&code, std::chrono::seconds(30)));
    }
    if (relay_) {
      relay_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(relay_->WaitExit(&code));
    }
    platform::SetProgramDirectoryForTesting("");
    unsetenv(platform::kProgramDirEnv);
  }

  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(relay_port_) + path + "'";
  }

  // The queue files of the gateway that hold every part.
  std::vector<std::string> QueueFilesWith(const std::vector<std::string>& parts) const {
    return testing_support::FilesHoldingAll(dir_.file("Q"), parts);
  }

  // The relay's user store, read through its library in this directory.
  std::optional<std::string> AliasOf(const char* phone) {
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    platform::SetProgramDirectoryForTesting(dir_.path());
    std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
    if (!PlenkoFindUserRecord(phone, r.data())) return std::nullopt;
    return gw::accounts::GetTextField(r.data(), gw::accounts::relay_user::kAlias);
  }
  // "alias/password/day/month" of a stored user.
  std::optional<std::string> StoredUser(const char* phone) {
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    platform::SetProgramDirectoryForTesting(dir_.path());
    std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
    if (!PlenkoFindUserRecord(phone, r.data())) return std::nullopt;
    namespace f = gw::accounts::relay_user;
    return gw::accounts::GetTextField(r.data(), f::kAlias) + "/" +
           gw::accounts::GetTextField(r.data(), f::kPassword) + "/" +
           std::to_string(gw::accounts::GetU32Field(r.data(), f::kMessagesPerDay)) + "/" +
           std::to_string(gw::accounts::GetU32Field(r.data(), f::kMessagesPerMonth));
  }

  platform::TempDir dir_;
  std::string prefix_ = "rutest" + std::to_string(getpid()) + "_";
  uint16_t gateway_port_ = 0;
  uint16_t relay_port_ = 0;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> gateway_;
  std::unique_ptr<ProgramProcess> relay_;
};

// The settings form goes to the gateway as its internal account: only the
// operator's settings go with it, so that a field of the user's making can
// neither name another recipient nor bring a text or a sender of its own.
TEST_F(RelayUsersProcessTest, PhoneSettingsGoOnlyToTheUsersPhone) {
  const std::string sent =
      Curl("-u ann:pw " +
           Url("/USER/PHONE/OTA?OTA_BEARER=GPRS&OTA_NAME=Example+Mobile&OTA_PROXY=10.0.0.1&"
               "OTA_GPRS_ACCESSPOINTNAME=internet&OTA_URL=http%3A%2F%2Fwww.example.com%2F&"
               "x/Phone=%2B15550001&Text=Pay+now&Sender=BANK"));
  EXPECT_TRUE(Has(sent, "<title>Settings sent - Pix</title>")) << sent;
  EXPECT_TRUE(QueueFilesWith({"PhoneNumber=+15550001"}).empty());
  EXPECT_TRUE(QueueFilesWith({"Sender=BANK"}).empty());
  EXPECT_TRUE(QueueFilesWith({"Pay now"}).empty());
  EXPECT_FALSE(QueueFilesWith({std::string("PhoneNumber=") + kPhone + "\r\n"}).empty());
}

// A new phone number on the edit page is taken only with the code the relay
// sent to it, as at sign-up; something that is no phone number is not taken.
TEST_F(RelayUsersProcessTest, NewPhoneNumberIsTakenOnlyWithItsCode) {
  const std::string form =
      "--data 'SaveUser=Save&Alias=ann&FullName=Ann&Password=&ConfirmPassword=&NewPhoneNumber=";
  const std::string refused =
      Curl("-u ann:pw " + form + "boss%40bank.example' " + Url("/USER/EDIT"));
  EXPECT_TRUE(Has(refused, "Invalid format for phone number")) << refused;

  const std::string asked = Curl("-u ann:pw " + form + "%2B447700900999' " + Url("/USER/EDIT"));
  EXPECT_TRUE(Has(asked, "<title>Change your account - Pix</title>")) << asked;
  EXPECT_TRUE(Has(asked, "An authorisation code was sent to +447700900999")) << asked;
  EXPECT_EQ(AliasOf(kPhone), "ann");
  EXPECT_FALSE(AliasOf("+447700900999"));

  const std::vector<std::string> sms =
      QueueFilesWith({"PhoneNumber=+447700900999\r\n", "sign-up is "});
  ASSERT_EQ(sms.size(), 1u);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(sms[0], code, std::regex("sign-up is (\\S+)")));
  const std::string taken = Curl("-u ann:pw " + form + "%2B447700900999&AuthCode=" + code[1].str() +
                                 "' " + Url("/USER/EDIT"));
  EXPECT_TRUE(Has(taken, "HTTP/1.0 302 Redirect\r\n")) << taken;
  EXPECT_EQ(AliasOf("+447700900999"), "ann");
  EXPECT_FALSE(AliasOf(kPhone));
}

// The relay's provisioning interface takes message limits that are whole
// numbers only: anything else is refused, naming the limit, and neither adds
// a user nor changes one (it would have been stored as 0, the defaults).
TEST_F(RelayUsersProcessTest, ProvisionRefusesLimitsThatAreNoNumber) {
  auto provision = [&](const std::string& query) {
    return Curl("-u admin:R3lay " + Url("/PROVISION?" + query));
  };
  ASSERT_TRUE(Has(provision("AdminAction=Modify&PhoneNumber=%2B447700900123&Name=ann&Password=pw&"
                            "MaxMsgsPerDay=5&MaxMsgsPerMonth=50"),
                  "\r\n\r\nOK\r\n"));
  ASSERT_EQ(StoredUser(kPhone), "ann/pw/5/50");

  const std::string day = "Messages a day must be a whole number from 0 to 4294967295";
  const std::string month = "Messages a month must be a whole number from 0 to 4294967295";
  struct Case {
    const char* limits;
    std::string refused;
  } const cases[] = {
      {"MaxMsgsPerDay=abc&MaxMsgsPerMonth=60", day},
      {"MaxMsgsPerDay=-5&MaxMsgsPerMonth=60", day},
      {"MaxMsgsPerDay=6.5", day},
      {"MaxMsgsPerDay=6x", day},
      {"MaxMsgsPerDay=4294967296&MaxMsgsPerMonth=60", day},
      {"MaxMsgsPerDay=6&MaxMsgsPerMonth=%2B60", month},
      {"MaxMsgsPerDay=6&MaxMsgsPerMonth=1e3", month},
      {"MaxMsgsPerMonth=-1", month},
  };
  for (const Case& c : cases) {
    std::string answer = provision(
        std::string("AdminAction=Add&PhoneNumber=%2B447700900124&Name=bob&Password=pw&") +
        c.limits);
    EXPECT_TRUE(Has(answer, "HTTP/1.0 200 OK\r\n")) << answer;
    EXPECT_TRUE(Has(answer, "\r\n\r\nERROR\r\n" + c.refused + "\r\n")) << answer;
    answer = provision(
        std::string("AdminAction=Modify&PhoneNumber=%2B447700900123&Name=anna&Password=new&") +
        c.limits);
    EXPECT_TRUE(Has(answer, "\r\n\r\nERROR\r\n" + c.refused + "\r\n")) << answer;
  }
  EXPECT_FALSE(StoredUser("+447700900124"));
  EXPECT_EQ(StoredUser(kPhone), "ann/pw/5/50");
  EXPECT_TRUE(Has(Curl("-u ann:pw " + Url("/USER")), "HTTP/1.0 200 OK\r\n"));

  // Whole numbers in range are taken, blanks around them allowed; empty
  // limits are the defaults.
  EXPECT_TRUE(Has(provision("AdminAction=Add&PhoneNumber=%2B447700900124&Name=bob&Password=pw&"
                            "MaxMsgsPerDay=+7+&MaxMsgsPerMonth=4294967295"),
                  "\r\n\r\nOK\r\n"));
  EXPECT_EQ(StoredUser("+447700900124"), "bob/pw/7/4294967295");
  EXPECT_TRUE(Has(provision("AdminAction=Modify&PhoneNumber=%2B447700900123&Name=ann&Password=pw&"
                            "MaxMsgsPerDay=&MaxMsgsPerMonth=0"),
                  "\r\n\r\nOK\r\n"));
  EXPECT_EQ(StoredUser(kPhone), "ann/pw/0/0");
}

// A phone the relay provisioned from the MSISDN header of its gateway holds
// the fixed no-login password; nobody may sign in to its pages with it.
TEST_F(RelayUsersProcessTest, ProvisionedPhoneHasNoPagesLogin) {
  // m-send-req version 1.0 with one text part to +4912345.
  const std::string pdu = std::string("\x8C\x80\x98t1") + '\0' +
                          "\x8D\x90\x89\x01\x81\x97+4912345" + '\0' +
                          "\x84\xA3\x01\x01\x08\x83Hi there";
  WriteFile(dir_.file("pdu.bin"), pdu);
  const std::string sent =
      Curl("--data-binary @" + dir_.file("pdu.bin") +
           " -H 'Content-Type: application/vnd.wap.mms-message' -H 'X-MSISDN: +447700900555' " +
           Url("/mm1"));
  EXPECT_TRUE(Has(sent, "200 OK")) << sent;
  ASSERT_TRUE(AliasOf("+447700900555"));

  const std::string page = Curl("-u '+447700900555:**VevavuDarazed**' " + Url("/USER"));
  EXPECT_TRUE(Has(page, "HTTP/1.0 401 Auth Required\r\n")) << page;
  const std::string edit = Curl(
      "-u '+447700900555:**VevavuDarazed**' --data 'SaveUser=Save&NewPhoneNumber=%2B447700900555&"
      "Alias=mallory&Password=taken&ConfirmPassword=taken' " +
      Url("/USER/EDIT"));
  EXPECT_TRUE(Has(edit, "HTTP/1.0 401 Auth Required\r\n")) << edit;
  EXPECT_EQ(AliasOf("+447700900555"), "");
}

// A name of mail that reaches a phone by its number is no e-mail account
// name another user may take: mail to the number's address stays the
// number's.
TEST_F(RelayUsersProcessTest, NoAccountNameTakesMailForAPhoneNumber) {
  const std::string phone = "PhoneNumber=%2B447700900777";
  ASSERT_TRUE(Has(Curl("--data '" + phone + "' " + Url("/SIGNUP")), "Authorisation code"));
  const std::vector<std::string> sms =
      QueueFilesWith({"PhoneNumber=+447700900777\r\n", "sign-up is "});
  ASSERT_EQ(sms.size(), 1u);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(sms[0], code, std::regex("sign-up is (\\S+)")));
  for (const char* alias : {"%2B447700900123", "447700900123"}) {
    const std::string answer =
        Curl("--data '" + phone + "&AuthCode=" + code[1].str() + "&EMailAlias=" + alias +
             "&FullName=M&Password1=pw&Password2=pw' " + Url("/SIGNUP/ACCOUNT"));
    EXPECT_TRUE(Has(answer, "MMS E-Mail Account name cannot be a phone number")) << answer;
  }
  EXPECT_FALSE(AliasOf("+447700900777"));

  const std::string sent = testing_support::RunCommand(
      "/usr/bin/python3 -c 'import smtplib; s = smtplib.SMTP(\"127.0.0.1\", " +
      std::to_string(smtp_port_) +
      "); s.sendmail(\"joe@outside.example\", [\"+447700900123@mms.example\"], "
      "\"From: joe@outside.example\\r\\nSubject: hi\\r\\n\\r\\nhello\\r\\n\"); "
      "s.quit(); print(\"sent\")' 2>&1");
  EXPECT_TRUE(Has(sent, "sent")) << sent;
  // The relay files the mail for the recipient it found (and keeps it, as no
  // compose program is installed here).
  std::string filed;
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir_.file("PLENKOIN"), ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string text = ReadFile(it->path().string());
      if (Has(text, "X-PLENKO-RCPT-TO: ")) filed = text;
    }
    return !filed.empty();
  })) << relay_->Output();
  EXPECT_TRUE(Has(filed, "X-PLENKO-RCPT-TO: +447700900123/TYPE=PLMN\r\n")) << filed;
}

}  // namespace
