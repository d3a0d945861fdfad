#include "links/smpp_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "core/retry.h"
#include "core/strings.h"
#include "links/links_test_support.h"
#include "platform/os/share_file.h"
#include "smpp/oskelt_api.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::SmsFile;

// Submissions of one account are spaced by its interval, whichever session
// makes them; an idle account is not held back.
TEST(SmppServerTest, SubmitSlotsKeepTheIntervalBetweenAcceptedSubmissions) {
  SmppAccountState state("pacer");
  EXPECT_EQ(state.ClaimSubmitSlot(1000), 1000);  // no interval yet
  state.set_pacing_interval_ms(200);
  const std::pair<int64_t, int64_t> claims[] = {
      {1010, 1200},  // second within 200 ms of the first
      {1010, 1400},  // another session at the same moment queues behind it
      {1300, 1600},
      {5000, 5000},  // idle long enough
  };
  for (const auto& [now, slot] : claims) EXPECT_EQ(state.ClaimSubmitSlot(now), slot) << now;
}

TEST(SmppServerTest, AccountStatesAreSharedWithoutRegardToCase) {
  EXPECT_EQ(FindSmppAccountState("StateCaseTest"), nullptr);
  SmppAccountState& a = GetSmppAccountState("StateCaseTest");
  EXPECT_EQ(&GetSmppAccountState("statecasetest"), &a);
  EXPECT_EQ(FindSmppAccountState("STATECASETEST"), &a);
  const std::string long_name(300, 'n');
  EXPECT_EQ(GetSmppAccountState(long_name).name().size(), kSmppAccountNameMax);
  EXPECT_EQ(FindSmppAccountState(long_name + "tail"), &GetSmppAccountState(long_name));
}

TEST(SmppServerTest, LoginNeedsAccountRightPasswordAndAddress) {
  SmsAccountRecord r{};
  std::snprintf(r.name, sizeof r.name, "%s", "alice");
  std::snprintf(r.password, sizeof r.password, "%s", "Secret");
  r.EnableSmppLogin = 1;
  std::snprintf(r.RestrictIPAddress, sizeof r.RestrictIPAddress, "%s", "10.0.*.*, 127.0.0.1");
  SmsAccountRecord no_right = r;
  no_right.EnableSmppLogin = 0;
  SmsAccountRecord open = r;
  open.RestrictIPAddress[0] = '\0';
  struct Case {
    const SmsAccountRecord* record;
    const char* password;
    const char* peer;
    SmppLoginCheck expected;
  };
  const Case cases[] = {
      {&r, "Secret", "127.0.0.1", SmppLoginCheck::kOk},
      {&r, "sECRET", "10.0.3.4", SmppLoginCheck::kOk},
      {&r, "Secret2", "127.0.0.1", SmppLoginCheck::kWrongPassword},
      {&r, "", "127.0.0.1", SmppLoginCheck::kWrongPassword},
      {&r, "Secret", "10.1.0.1", SmppLoginCheck::kAddressRefused},
      {&open, "Secret", "192.0.2.1", SmppLoginCheck::kOk},
      {&no_right, "Secret", "127.0.0.1", SmppLoginCheck::kNoSmppLogin},
      {nullptr, "Secret", "127.0.0.1", SmppLoginCheck::kNoAccount},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSmppLogin(c.record, c.password, c.peer), c.expected)
        << c.password << " " << c.peer;
  }
}

TEST(SmppServerTest, ActivityCallbackTouchesAndUnbindTerminates) {
  constexpr int kSocket = 987654;
  EXPECT_EQ(GetSmppConnectionActivityTime(kSocket), 0);
  SMPPServerActivityCallback(kSocket, OSKELT_ACTIVITY_UNBIND);  // unknown: nothing listed
  EXPECT_FALSE(GetSmppConnectionTerminate(kSocket));
  ASSERT_TRUE(AddSmppConnection(kSocket));
  SMPPServerActivityCallback(kSocket, OSKELT_ACTIVITY_PDU);
  EXPECT_FALSE(GetSmppConnectionTerminate(kSocket));
  EXPECT_NE(GetSmppConnectionActivityTime(kSocket), 0);
  SMPPServerActivityCallback(kSocket, OSKELT_ACTIVITY_UNBIND);
  EXPECT_TRUE(GetSmppConnectionTerminate(kSocket));
  RemoveSmppConnection(kSocket);
  EXPECT_FALSE(GetSmppConnectionTerminate(kSocket));
}

class MailboxTest : public testing_support::LinksTest {
 protected:
  void SetUp() override {
    LinksTest::SetUp();
    mailbox_ = SmppMailboxDirectory("bob");
    platform::EnsureDirectory(mailbox_);
    session_.deliver = [this](const QueuedSms& e, const std::string& extra) {
      // The entry is still there while the client has not answered.
      EXPECT_TRUE(Exists(mailbox_ + current_)) << current_;
      delivered_.push_back(e.recipient);
      extras_.push_back(extra);
      auto it = results_.find(e.recipient);
      return it == results_.end() ? 0 : it->second;
    };
    session_.delivered = [this] { ++touches_; };
    session_.alive = [this] { return alive_; };
    session_.go_on = [] { return true; };
  }

  void Entry(const std::string& name, const std::string& content) {
    testing_support::WriteFile(mailbox_ + name, content);
  }

  std::string mailbox_;
  std::string current_;
  MailboxSession session_;
  std::map<std::string, int> results_;  // by recipient; 0 when absent
  std::vector<std::string> delivered_;
  std::vector<std::string> extras_;
  int touches_ = 0;
  bool alive_ = true;
};

TEST_F(MailboxTest, MailboxDirectoryStaysInsideUsers) {
  for (const char* account : {"..", "../../etc", "a/../../b", "bob"}) {
    const std::string dir = SmppMailboxDirectory(account);
    ASSERT_EQ(dir.rfind(Path("USERS/"), 0), 0u) << dir;
    const std::string rest = dir.substr(Path("USERS/").size());
    EXPECT_EQ(rest.find('/'), rest.size() - 3) << dir;  // "<one name>/Q/"
    EXPECT_NE(rest.substr(0, rest.size() - 3), "..") << dir;
  }
}

// Each answer of the client settles the entry: accepted ones and those
// refused for good go; those refused for now (system error, queue full,
// throttled, temporary application error) and unanswered ones stay with their
// retry count raised (an older [ErrorDetail] replaced).
TEST_F(MailboxTest, AnswersSettleEntries) {
  struct Case {
    const char* recipient;
    int result;
    const char* tail;        // appended to the entry
    const char* kept_count;  // RetryCount after the pass; nullptr: entry removed
  };
  const Case cases[] = {
      {"4401", 0, "", nullptr},
      {"4402", 0x58, "", "RetryCount=1"},
      {"4403", 0x14, "", "RetryCount=1"},
      {"4404", OSKELT_NO_RESPONSE, "", "RetryCount=1"},
      {"4405", OSKELT_SEND_FAILED, "", "RetryCount=1"},
      {"4406", 0x45, "", nullptr},
      {"4407", 0x0B, "", nullptr},
      {"4408", 0x58,
       "[ErrorDetail]\r\nRetryCount=2\r\nLastRetryTime=20000101000000\r\n"
       "FirstAttemptTime=20000101000000\r\n",
       "RetryCount=3"},
      {"4409", 0x08, "", "RetryCount=1"},  // the client's system error
      {"4410", 0x64, "", "RetryCount=1"},  // temporary application error
      {"4411", 0x65, "", nullptr},         // permanent application error
      {"4412", 0x66, "", nullptr},         // message rejected
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    results_[c.recipient] = c.result;
    Entry(StringPrintf("E%02zu.req", i),
          SmsFile({"Sender=Shop", std::string("PhoneNumber=") + c.recipient, "Data=hi"}) + c.tail);
  }
  session_.deliver = [this, base = session_.deliver](const QueuedSms& e, const std::string& x) {
    current_ = StringPrintf("E%02zu.req", delivered_.size());
    return base(e, x);
  };
  EXPECT_TRUE(DeliverMailboxEntries(mailbox_, session_));
  ASSERT_EQ(delivered_.size(), std::size(cases));
  EXPECT_EQ(touches_, 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = mailbox_ + StringPrintf("E%02zu.req", i);
    if (!c.kept_count) {
      EXPECT_FALSE(Exists(path)) << c.recipient;
      continue;
    }
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find(std::string("[ErrorDetail]\r\n") + c.kept_count + "\r\nLastRetryTime="),
              std::string::npos)
        << c.recipient << "\n"
        << text;
    EXPECT_EQ(text.find("FirstAttemptTime"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[SMS]\r\nSender=Shop\r\nPhoneNumber=", 0), 0u) << text;
  }
}

TEST_F(MailboxTest, EntriesThatAreNotDeliveredNow) {
  const std::string recent =
      "[ErrorDetail]\r\nRetryCount=2\r\nLastRetryTime=" + FormatLocalTimestamp() + "\r\n";
  Entry("A.req", SmsFile({"Sender=Shop", "Data=no recipient"}));
  Entry("B.req", SmsFile({"PhoneNumber=4402", "Data=tried just now"}) + recent);
  Entry("C.req", SmsFile({"PhoneNumber=4403", "Data=held"}));
  const char with_nul[] = "[SMS]\r\nPhoneNumber=4404\r\nData=x\0y\r\n";
  Entry("D.req", std::string(with_nul, sizeof with_nul - 1));
  Entry("E.txt", SmsFile({"PhoneNumber=4405"}));
  std::optional<platform::ShareFile> held = platform::ShareFile::OpenClaim(mailbox_ + "C.req");
  ASSERT_TRUE(held);
  EXPECT_TRUE(DeliverMailboxEntries(mailbox_, session_));
  EXPECT_TRUE(delivered_.empty());
  EXPECT_FALSE(Exists(mailbox_ + "A.req"));  // no recipient: removed undelivered
  EXPECT_EQ(ReadFile(mailbox_ + "B.req"),
            SmsFile({"PhoneNumber=4402", "Data=tried just now"}) + recent);
  EXPECT_TRUE(Exists(mailbox_ + "C.req"));
  EXPECT_TRUE(Exists(mailbox_ + "D.BAD"));  // not a message file: kept aside
  EXPECT_TRUE(Exists(mailbox_ + "E.txt"));
  held.reset();
  EXPECT_TRUE(DeliverMailboxEntries(mailbox_, session_));
  EXPECT_EQ(delivered_, std::vector<std::string>{"4403"});
}

// A long entry is handed over whole.
TEST_F(MailboxTest, WholeDataIsDelivered) {
  std::string text;
  for (int i = 0; text.size() < 8000; ++i) text += "line " + std::to_string(i) + ", ";
  Entry("A.req", SmsFile({"PhoneNumber=4401", "Data=" + text}));
  std::string data;
  session_.deliver = [&](const QueuedSms& e, const std::string&) {
    data = e.data;
    return 0;
  };
  EXPECT_TRUE(DeliverMailboxEntries(mailbox_, session_));
  EXPECT_EQ(data, text);
  EXPECT_FALSE(Exists(mailbox_ + "A.req"));
}

// After a failed delivery on a dead connection the pass ends at once; the
// entries after it wait for the next session.
TEST_F(MailboxTest, DeadConnectionEndsThePass) {
  Entry("A.req", SmsFile({"PhoneNumber=4401", "ServiceType=CMT", "SMPPOptions=SMPPOption_x=1"}));
  Entry("B.req", SmsFile({"PhoneNumber=4402"}));
  results_["4401"] = OSKELT_NO_RESPONSE;
  alive_ = false;
  current_ = "A.req";
  EXPECT_FALSE(DeliverMailboxEntries(mailbox_, session_));
  EXPECT_EQ(delivered_, std::vector<std::string>{"4401"});
  EXPECT_EQ(extras_, std::vector<std::string>{"SMPPOption_x=1; ServiceType=CMT"});
  EXPECT_NE(ReadFile(mailbox_ + "A.req").find("RetryCount=1"), std::string::npos);
  EXPECT_TRUE(Exists(mailbox_ + "B.req"));
}

}  // namespace
}  // namespace gw
