#include "web/mms_handover.h"

#include <gtest/gtest.h>

#include "core/quota.h"
#include "core/spool.h"
#include "core/template.h"
#include "web/mms_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::FieldValue;
using testing_support::FieldValues;
using testing_support::ReadFile;
using testing_support::ReadMmsFields;
using testing_support::Text;
using testing_support::WriteFile;

Submission Recipients(std::vector<std::string> r, std::string sender = "") {
  Submission s;
  s.recipients = std::move(r);
  s.sender = std::move(sender);
  s.who.peer = "10.0.0.9";
  return s;
}

TEST(RelayPostHeadTest, QueryItemsAndFraming) {
  const WebRequest request(
      "POST / HTTP/1.0\r\n\r\n"
      "Billing=a%20b&MMWAPTemplate-one=x&MMWAPTemplate-two\r\nInjected: 1=y&MMWAPTemplate-none=");
  struct Case {
    std::string sender;
    std::vector<std::string> extra;
    bool url_only;
    std::string line;
  } cases[] = {
      {"+44 79",
       {},
       false,
       "POST /internalSys=zulk?SENDER=" + UrlEncodeValue("+44 79") +
           "&MMWAPTemplate-one=x&MMWAPTemplate-two%0D%0AInjected%3A%201=y HTTP/1.0"},
      {"",
       {"Billing", "Absent"},
       true,
       "POST /internalSys=zulk?Billing=" + UrlEncodeValue("a b") +
           "&MMWAPURLOnly=Yes&MMWAPTemplate-one=x&MMWAPTemplate-two%0D%0AInjected%3A%201=y "
           "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    const std::string head =
        RelayPostHead(request, Recipients({"+1"}, c.sender), c.extra, c.url_only, 1234);
    EXPECT_EQ(head, c.line +
                        "\r\nContent-type: application/vnd.wap.mms-message\r\n"
                        "Content-length: 1234\r\n\r\n");
  }
}

TEST(RelayAnswerTest, StatusAndMessageId) {
  struct Case {
    std::string answer;
    unsigned status;
  } cases[] = {{"HTTP/1.0 200 OK\r\n\r\n", 200},
               {"HTTP/1.1   202 Accepted\r\n", 202},
               {"HTTP/1.0 abc\r\n", 0},
               {"nonsense", 0},
               {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(RelayAnswerStatus(c.answer), c.status) << c.answer;

  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n";
  const std::string conf = std::string(
                               "\x8C\x81\x98"
                               "T1",
                               5) +
                           '\0' + "\x8D\x90\x92\x80\x8B";
  EXPECT_EQ(RelayAnswerMessageId(head + conf + "abc@relay.example" + '\0'), "abc");
  EXPECT_EQ(RelayAnswerMessageId(head + conf +
                                 "\x7F"
                                 "plain" +
                                 '\0'),
            "plain");
  EXPECT_EQ(RelayAnswerMessageId(head +
                                 std::string("\x8C\x81\x84\xA3\x8B"
                                             "late",
                                             9) +
                                 '\0'),
            "");
  EXPECT_EQ(RelayAnswerMessageId(head), "");
  // A Message-ID that runs past the end of the answer is not taken.
  EXPECT_EQ(RelayAnswerMessageId(head + conf + "cut"), "");
}

class MmsHandOverTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    relay_.emplace(peer_dir_);
    ASSERT_NE(relay_->port(), 0);
    SetIni("", "[PLENKO]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(relay_->port()) +
                   "\r\nHostName=mms.example\r\n");
  }
  // A stored m-send-req in the relay's data directory.
  std::string Store() {
    const std::string path = GetRelayDataDirectory() + "0000BEEFa.MMS";
    WriteFile(path, kMessage);
    return path;
  }
  MmsOutcome HandOver(const Submission& s, const std::string& stored, bool url_only = false) {
    MmsHandOverInput in;
    in.stored_path = stored;
    in.url_only = url_only;
    in.mm_over_wap = url_only;
    return HandOverMmsToRelay(WebRequest("GET /?x=1 HTTP/1.0\r\n\r\n"), s, in, {});
  }

  const std::string kMessage = std::string(
                                   "\x8C\x80\x98"
                                   "T7",
                                   5) +
                               '\0' + "\x8D\x90" +
                               "\x97"
                               "+1/TYPE=PLMN" +
                               '\0' +
                               "\x97"
                               "+2/TYPE=PLMN" +
                               '\0' + "\x84\xA3" + std::string("body\0bytes", 10);
  platform::TempDir peer_dir_;
  std::optional<testing_support::RelayPeer> relay_;
};

TEST_F(MmsHandOverTest, PostedAndCharged) {
  relay_->SetMessageId("abc@relay.example");
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -10, false);
  Submission s = Recipients({"+1", "+2", "+3"}, "+44 79");
  s.who.account = "acme";
  const std::string stored = Store();
  const MmsOutcome o = HandOver(s, stored);
  EXPECT_TRUE(o.page.empty()) << o.page;
  EXPECT_EQ(o.answers, std::vector<std::string>{"MMSMessageID=abc, Recipient=+1,+2,+3"});
  EXPECT_FALSE(Exists(stored));
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 7);

  ASSERT_TRUE(relay_->HasPost(1));
  const std::string head = relay_->PostHead(1);
  EXPECT_EQ(head.substr(0, head.find("\r\n")),
            "POST /internalSys=zulk?SENDER=" + UrlEncodeValue("+44 79") + " HTTP/1.0");
  EXPECT_NE(head.find("Content-type: application/vnd.wap.mms-message"), std::string::npos);
  const std::string body = relay_->PostBody(1);
  EXPECT_EQ(body, kMessage);
  const auto fields = ReadMmsFields(body);
  EXPECT_EQ(FieldValue(fields, 0x8C), "\x80");
  EXPECT_EQ(FieldValues(fields, 0x97).size(), 2u);
}

TEST_F(MmsHandOverTest, FailuresAnswer500AndChargeNothing) {
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -10, false);
  Submission s = Recipients({"+1"});
  s.who.account = "acme";

  relay_->SetStatus(202);
  std::string stored = Store();
  MmsOutcome o = HandOver(s, stored);
  EXPECT_EQ(o.page.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
  EXPECT_NE(o.page.find("Error:  Internal Error (unable to connect to PLENKO)"), std::string::npos);
  EXPECT_FALSE(Exists(stored));

  // Nobody listening.
  SetIni("", "[PLENKO]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(testing::FreePort()) +
                 "\r\n");
  stored = Store();
  o = HandOver(s, stored);
  EXPECT_EQ(o.page.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
  EXPECT_FALSE(Exists(stored));
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 10);
}

TEST_F(MmsHandOverTest, RefusedAccountKeepsTheMessage) {
  EnableCreditLimit("poor");  // no credits
  Submission s = Recipients({"+1"});
  s.who.account = "poor";
  s.who.browser = true;
  const std::string stored = Store();
  const MmsOutcome o = HandOver(s, stored);
  EXPECT_EQ(o.page.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(o.page.find("Message Quota Exceeded"), std::string::npos);
  EXPECT_TRUE(Exists(stored));
  EXPECT_FALSE(relay_->HasPost(1));
}

TEST(RelayStorePathIdTest, OnlyPathsInsideTheDataDirectoryThatStandInAUrl) {
  for (const char* id : {"20240101/10/0000ABCD", "m1", "a-b_c.d~e/f"}) {
    EXPECT_TRUE(IsRelayStorePathId(id)) << id;
  }
  for (const char* id : {"", "../m1", "a/../b", "a/./b", "..", "/abs", "a//b", "a/", "a\\b", "a b",
                         "a?b", "a#b", "a%2Fb", "a\rb", "a:b", "a@b"}) {
    EXPECT_FALSE(IsRelayStorePathId(id)) << id;
  }
  EXPECT_FALSE(IsRelayStorePathId(std::string(kMmsMessageIdHeaderMax + 1, 'a')));
}

}  // namespace
}  // namespace gw
