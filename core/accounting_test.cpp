#include "core/accounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gateway_state.h"
#include "core/http_test_support.h"

namespace gw {
namespace {

TEST(AccountingAnswerTest, Table) {
  struct Case {
    std::string answer;
    uint32_t result;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nOK", 0, "unchanged"},
      {"SMPPErrorCode=69", 69, "Quota exceeded for account"},
      {"smpperrorcode=  0x45\r\n", 69, "Quota exceeded for account"},
      // A hexadecimal code is read whole: 0x0B refuses with 11.
      {"SMPPErrorCode=0x0B", 11, "Quota exceeded for account"},
      {"SMPPErrorCode=0XfF;", 255, "Quota exceeded for account"},
      {"SMPPErrorCode=0x0b\r\nPreAuth=Deny", 11, "Quota exceeded for account"},
      {"SMPPErrorCode=0\r\nPreAuth=Deny", 88, "Quota exceeded for account"},
      {"SMPPErrorCode=0", 0, "unchanged"},
      {"SMPPErrorCode=99999999999999", UINT32_MAX, "Quota exceeded for account"},
      {"PreAuth=Deny\r\nRejectMessage= No credit left\r\nmore", 88, "No credit left"},
      {"preauth=deny&RejectMessage=" + std::string(150, 'r'), 88, std::string(100, 'r')},
      {"PreAuth=Allow", 0, "unchanged"},
  };
  for (const auto& c : cases) {
    std::string reason = "unchanged";
    EXPECT_EQ(EvaluatePreAuthorizeAnswer(c.answer, &reason), c.result) << c.answer;
    EXPECT_EQ(reason, c.reason) << c.answer;
    EXPECT_EQ(EvaluatePreAuthorizeAnswer(c.answer, nullptr), c.result) << c.answer;
  }
}

TEST(AccountingUrlTest, PreAuthorizeAndNotify) {
  AccountingMessage text;
  text.account = "alice";
  text.submit_ip = "10.1.2.3";
  text.sender = "Shop";
  text.data = "hello & bye";
  EXPECT_EQ(BuildPreAuthorizeUrl("http://acct/check", text, "+4912345", 2),
            "http://acct/check?PreAuth=Yes&Type=SMSSend&From=alice&To=%2B4912345&MsgCount=2"
            "&SubmitIP=10.1.2.3&Sender=Shop&Text=hello%20%26%20bye");

  AccountingMessage binary;
  binary.type = "SMSSend";
  binary.binary = true;
  binary.pid = 0x141;  // only the low 8 bits count
  binary.dcs = 0xF5;
  binary.udh_hex = "0504158A0000";
  binary.data = "0A0B";
  EXPECT_EQ(BuildPreAuthorizeUrl("http://acct/check?key=1", binary, "", 0),
            "http://acct/check?key=1&PreAuth=Yes&Type=SMSSend&MsgCount=0&Binary=1&PID=41&DCS=F5"
            "&UDH=0504158A0000&Data=0A0B");

  EXPECT_EQ(BuildNotifyUrl("http://acct/n", text, "+4912345", "4F2A0001"),
            "http://acct/n?Type=SMSSend&From=alice&To=%2B4912345&MessageID=4F2A0001"
            "&SubmitIP=10.1.2.3&Sender=Shop&Text=hello%20%26%20bye");

  AccountingMessage huge;
  std::string long_text(20000, 'a');
  huge.data = long_text;
  EXPECT_EQ(BuildPreAuthorizeUrl("http://acct/", huge, "1", 1).size(), kAccountingUrlMax);
}

// The calls against a running accounting service (Python's http.server).
class AccountingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<testing::HttpPeer>(dir_);
    ASSERT_NE(peer_->port(), 0) << "python3 http.server: " << peer_->output();
    message_.account = "alice";
    message_.data = "hello & bye";
  }
  void TearDown() override { Gateway().settings.sms_accounting_url.clear(); }
  void UseUrl(const std::string& path) { Gateway().settings.sms_accounting_url = peer_->url(path); }

  platform::TempDir dir_;
  std::unique_ptr<testing::HttpPeer> peer_;
  AccountingMessage message_;
};

TEST_F(AccountingServiceTest, Answers) {
  struct Case {
    std::string path;
    uint32_t result;
    std::string reason;
  } cases[] = {
      {"/say/OK", 0, "unchanged"},
      {"/say/PreAuth%3DDeny%0D%0ARejectMessage%3DNo%20credit%0D%0A", 88, "No credit"},
      {"/say/SMPPErrorCode%3D0x0B", 11, "Quota exceeded for account"},
      {"/status/500", 88, "unchanged"},  // an unusable service refuses, without a reason
  };
  for (const auto& c : cases) {
    UseUrl(c.path);
    std::string reason = "unchanged";
    EXPECT_EQ(AccountingPreAuthorize(message_, "+4912345", 1, &reason), c.result) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  // The text reached the service percent-encoded.
  EXPECT_NE(peer_->requests().find("GET /say/OK?PreAuth=Yes&Type=SMSSend&From=alice&To=%2B4912345"
                                   "&MsgCount=1&Text=hello%20%26%20bye HTTP/1.1"),
            std::string::npos)
      << peer_->requests();
}

TEST_F(AccountingServiceTest, ListNotifyAndNoService) {
  UseUrl("/say/OK");
  const std::vector<std::string> recipients = {"  +111", "+222"};
  EXPECT_EQ(AccountingPreAuthorizeList(message_, recipients, 2, nullptr), 0u);
  AccountingNotify(message_, "+111", "0000002A");
  std::string seen = peer_->requests();
  EXPECT_NE(seen.find("&To=%2B111%2C%2B222&MsgCount=2&"), std::string::npos) << seen;
  EXPECT_NE(seen.find("?Type=SMSSend&From=alice&To=%2B111&MessageID=0000002A&Text="),
            std::string::npos)
      << seen;

  // Without a configured URL nothing is asked and everything is allowed.
  Gateway().settings.sms_accounting_url.clear();
  std::string reason = "unchanged";
  EXPECT_EQ(AccountingPreAuthorize(message_, "+1", 1, &reason), 0u);
  AccountingNotify(message_, "+1", "1");
  EXPECT_EQ(reason, "unchanged");
  EXPECT_EQ(peer_->requests(), seen);
}

}  // namespace
}  // namespace gw
