// Logs, housekeeping, credit and accounting of the running programs, seen
// from outside: the gateway (gorvans) and the relay (plenko) started in one
// program directory, as an installation runs them, with curl and Python's
// smtplib as their clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/relay_accounts.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

class KeepingProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (relay_ && relay_->Running()) {
      relay_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
    }
    if (gateway_) {
      EXPECT_TRUE(testing_support::StopGatewayIfRunning(gateway_.get(), prefix_));
    }
  }

  // Both programs, with the gateway's web interface asking for accounts and
  // the relay taking mail for relay.test.
  void StartBoth(const std::string& gateway_ini = "") {
    web_port_ = FreePort();
    smtp_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nWebAuth=Yes\r\nWebPort=" +
                                           std::to_string(web_port_) + "\r\n" + gateway_ini);
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(FreePort()) + "\r\nSMTPPort=" +
                  std::to_string(smtp_port_) + "\r\nPOP3Port=" + std::to_string(FreePort()) +
                  "\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n");
    testing_support::AddMailAccounts(dir_.path(), "");
    gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gateway_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gateway_->Output();
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_ + "r");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp_port_); })) << relay_->Output();
  }

  // Mails a short text from bob (logged in) to number.sms@relay.test with
  // Python's smtplib; what the client printed.
  std::string MailSms(const std::string& number, const std::string& login = "bob") {
    WriteFile(dir_.file("mail.eml"), "Subject: hello\r\n\r\nfrom the mail\r\n");
    return RunCommand("/usr/bin/python3 '" + std::string(GW_SMTP_CLIENT) + "' " +
                      std::to_string(smtp_port_) + " " + login + " Secret " + login +
                      "@relay.test " + number + ".sms@relay.test '" + dir_.file("mail.eml") +
                      "' 2>&1");
  }

  // What the dated logs of the pattern in dir hold, all days together.
  std::string Logs(const std::string& dir, const char* pattern) {
    std::string text;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.file(dir), pattern)) {
      text += ReadFile(dir_.file(dir + "/" + e.name));
    }
    return text;
  }

  platform::TempDir dir_;
  std::string prefix_ = "keep" + std::to_string(getpid()) + "_";
  uint16_t web_port_ = 0;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> gateway_;
  std::unique_ptr<ProgramProcess> relay_;
};

// A gateway account's log of the day is written by both programs: the
// gateway keeps it open between its lines, and the relay's line for a mail
// the account sends as SMS still goes in at once, beside the gateway's.
TEST_F(KeepingProcessTest, AnAccountLogTakesTheLinesOfBothPrograms) {
  StartBoth();
  const std::string web = Curl("-u bob:Secret 'http://127.0.0.1:" + std::to_string(web_port_) +
                               "/?Phone=%2B4479001&Text=from+the+web'");
  ASSERT_EQ(web.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << web;
  ASSERT_TRUE(WaitFor([&] {
    return Logs("USERS/bob", "SMS-*.LOG").find("+4479001") != std::string::npos;
  })) << gateway_->Output();

  ASSERT_EQ(MailSms("4479002"), "refused={}\n") << relay_->Output();
  // The relay queued the SMS (its traffic line comes first) ...
  ASSERT_TRUE(
      WaitFor([&] { return Logs("", "PLENKO-*.LOG").find(",SMTPIN,") != std::string::npos; },
              std::chrono::seconds(40)))
      << relay_->Output();
  // ... and its line for the account follows at once, though the gateway
  // still has the file open.
  EXPECT_TRUE(WaitFor([&] {
    return Logs("USERS/bob", "SMS-*.LOG").find(",bob,SMSSubmit,4479002,") != std::string::npos;
  })) << Logs("USERS/bob", "SMS-*.LOG");
  const std::string log = Logs("USERS/bob", "SMS-*.LOG");
  EXPECT_NE(log.find(",bob,SMSSubmit,+4479001,"), std::string::npos) << log;
}

// Mails sent as SMS are paid for when the relay queues their messages, a
// while after the session that took them checked the sender's credit and
// quota: mails sent one after the other, each within what the sender may
// send as its session saw it, get no more messages queued than are paid
// for, and a credit never goes below zero. A gateway account pays with its
// credit and its daily quota, a VASP account with its credit.
struct PaymentCase {
  const char* name;
  const char* login;
  const char* gateway_ini;
  const char* credit_file;  // holds a credit of one; "" for none
  const char* logged_as;    // the sender in the relay's traffic log
};

void PrintTo(const PaymentCase& c, std::ostream* os) {
  *os << c.name;
}

class MailSmsPaymentTest : public KeepingProcessTest,
                           public ::testing::WithParamInterface<PaymentCase> {};

TEST_P(MailSmsPaymentTest, MailsToSmsSendNoMoreThanIsPaidFor) {
  const PaymentCase& c = GetParam();
  {
    // The VASP account acme, which may send over SMTP.
    namespace vasp = gw::accounts::vasp_account;
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
    gw::accounts::SetTextField(r.data(), vasp::kName, "acme");
    gw::accounts::SetTextField(r.data(), vasp::kPassword, "Secret");
    r[vasp::kAllowMm4.offset] = 1;
    EXPECT_NE(VASPAddUser(r.data()), 0);
    unsetenv(platform::kProgramDirEnv);
  }
  if (*c.credit_file) WriteFile(dir_.file(c.credit_file), std::string("\x01\x00\x00\x00", 4));
  StartBoth(c.gateway_ini);
  std::map<std::string, std::string> sent;
  for (const char* number : {"4479011", "4479012", "4479013"}) {
    sent[number] = MailSms(number, c.login);
  }
  ASSERT_EQ(sent["4479011"], "refused={}\n") << relay_->Output();
  ASSERT_TRUE(
      WaitFor([&] { return platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty(); },
              std::chrono::seconds(40)))
      << relay_->Output();
  EXPECT_EQ(platform::ListDirectory(dir_.file("Q"), "*.req").size(), 1u);
  // A later mail is refused by its session when the relay had charged the
  // first one by then; else its number is refused when it would be queued.
  const std::string log = Logs("", "PLENKO-*.LOG");
  for (const char* number : {"4479012", "4479013"}) {
    if (sent[number] != "refused={}\n") continue;
    EXPECT_NE(log.find(std::string(",SMTPIN,127.0.0.1,") + c.logged_as + "," + number +
                       ",REJECTED,REJECTED\r\n"),
              std::string::npos)
        << log;
  }
  if (*c.credit_file) {
    EXPECT_EQ(ReadFile(dir_.file(c.credit_file)), std::string(4, '\0'));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keeping, MailSmsPaymentTest,
    ::testing::Values(
        PaymentCase{"GatewayCreditOfOne", "bob", "", "USERS/bob/SMS.CTR", "bob"},
        PaymentCase{"GatewayDailyQuotaOfOne", "bob",
                    "DefaultMsgLimitPerDay=1\r\nDefaultMsgLimitPerMonth=100\r\n", "", "bob"},
        PaymentCase{"VaspCreditOfOne", "acme", "", "VASPIN/acme/MMS.CTR", "VASP:acme"}),
    [](const ::testing::TestParamInfo<PaymentCase>& info) { return info.param.name; });

}  // namespace
