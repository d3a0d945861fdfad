#include "relay/delivery/relay_accounting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// 29 February 2024, noon (the fixture's time zone is UTC).
platform::SystemTime LeapDay() {
  platform::LocalTime t;
  t.year = 2024;
  t.month = 2;
  t.day = 29;
  t.hour = 12;
  return platform::FromLocalTime(t);
}
constexpr int kLeapDay = 60;  // day number of 29 February 2024

std::string Counters(std::initializer_list<std::pair<int, uint32_t>> days) {
  DayCounters c{};
  for (const auto& [day, n] : days) c[day - 1] = n;
  return SerializeDayCounters(c);
}

std::string Balance(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

class AccountingTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }
  size_t AlertMails() const { return platform::ListDirectory(Path("PLENKOOUT"), "*.RFC").size(); }

  platform::FakeClock clock_{LeapDay()};
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(AccountingTest, QuotaRefusalsCountNothingAndNameTheLimit) {
  SetIni("[GORVAN]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n",
         "[PLENKO]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  std::vector<uint8_t> vasp(VASP_ACCOUNT_RECORD_SIZE, 0);
  accounts::SetTextField(vasp.data(), accounts::vasp_account::kName, "shop");
  accounts::SetU32Field(vasp.data(), accounts::vasp_account::kMessagesPerDay, 10);
  accounts::SetU32Field(vasp.data(), accounts::vasp_account::kMessagesPerMonth, 100);
  ASSERT_TRUE(VASPAddUser(vasp.data()));

  struct Kind {
    std::string account;
    std::string file;
    std::string name;  // as the refusal names it
    const char* head;
    const char* verb;
    bool (*check)(std::string_view, uint32_t, bool, std::string&);
  };
  const Kind kinds[] = {
      {"acme", AccountDirectory("acme", AccountDirCreate::kAll) + "2024.QTA", "acme", "Account",
       "send", &CheckSMSAccountQuota},
      {"+44170", GetUserDirectoryRelay("+44170") + "+44170-2024.QTA", "+44170", "MMS Account",
       "generate", &CheckMMSQuota},
      {"VASP:shop", VaspInDirectory("shop", true) + "2024.QTA", "shop", "VASP Account", "generate",
       &CheckMMSQuota},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.account);
    struct Step {
      std::string before;
      bool check_only;
      bool allowed;
      const char* period;  // of the refusal
      std::string after;
    };
    const std::string daily = Counters({{kLeapDay, 10}});
    const std::string monthly = Counters({{kLeapDay, 1}, {32, 99}});
    const Step steps[] = {
        {daily, false, false, "day", daily},
        {monthly, false, false, "month", monthly},
        {Counters({{kLeapDay, 9}}), true, true, "", Counters({{kLeapDay, 9}})},
        {Counters({{kLeapDay, 9}}), false, true, "", Counters({{kLeapDay, 10}})},
    };
    for (const Step& s : steps) {
      WriteFile(k.file, s.before);
      std::string message;
      EXPECT_EQ(k.check(k.account, 1, s.check_only, message), s.allowed);
      EXPECT_EQ(ReadFile(k.file), s.after);
      if (!s.allowed) {
        EXPECT_EQ(message, k.head + std::string(" ") + k.name +
                               ":  message quota exceeded.  Account can " + k.verb +
                               " no more than " + (s.period[0] == 'd' ? "10" : "100") +
                               " messages per " + s.period + ".");
      }
    }
  }
  std::string message;
  EXPECT_TRUE(CheckSMSAccountQuota("internalsys", 1000, false, message));
}

TEST_F(AccountingTest, OwnLimitsNeedBothDefaults) {
  std::vector<uint8_t> user(RELAY_USER_RECORD_SIZE, 0);
  accounts::SetTextField(user.data(), accounts::relay_user::kPhoneNumber, "+44171");
  accounts::SetU32Field(user.data(), accounts::relay_user::kMessagesPerDay, 1);
  ASSERT_TRUE(PlenkoAddUser(user.data()));
  const std::string file = GetUserDirectoryRelay("+44171") + "+44171-2024.QTA";
  struct Case {
    const char* ini;
    bool allowed;
  };
  const Case cases[] = {
      {"[PLENKO]\r\nDefaultMsgLimitPerMonth=100\r\n", true},  // daily default empty
      {"[PLENKO]\r\nDefaultMsgLimitPerDay=0\r\nDefaultMsgLimitPerMonth=100\r\n", true},
      {"[PLENKO]\r\nDefaultMsgLimitPerDay=50\r\nDefaultMsgLimitPerMonth=100\r\n", false},
  };
  for (const Case& c : cases) {
    SetIni("", c.ini);
    WriteFile(file, Counters({{kLeapDay, 5}}));
    std::string message;
    EXPECT_EQ(CheckMMSQuota("+44171", 1, true, message), c.allowed) << c.ini;
  }
  Relay().settings.disable_mms_user_stats = true;
  std::string message;
  EXPECT_TRUE(CheckMMSQuota("+44171", 1, false, message));
  EXPECT_EQ(ReadFile(file), Counters({{kLeapDay, 5}}));
}

// A VASP account's limits come from its record alone, so one may be set
// without the other: a check refuses by the one that is set, and a check
// with neither has nothing to refuse, whatever the counters hold.
TEST_F(AccountingTest, ChecksByTheLimitsThatAreSet) {
  struct Case {
    const char* name;
    uint32_t daily, monthly;  // 0: none
    std::string counters;
    bool allowed;
  };
  const Case cases[] = {
      {"daily", 10, 0, Counters({{kLeapDay, 10}}), false},
      {"monthly", 0, 100, Counters({{kLeapDay, 1}, {32, 99}}), false},
      {"none", 0, 0, Counters({{kLeapDay, 0xFFFFFFFFu}, {32, 0xFFFFFFFFu}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> vasp(VASP_ACCOUNT_RECORD_SIZE, 0);
    accounts::SetTextField(vasp.data(), accounts::vasp_account::kName, c.name);
    accounts::SetU32Field(vasp.data(), accounts::vasp_account::kMessagesPerDay, c.daily);
    accounts::SetU32Field(vasp.data(), accounts::vasp_account::kMessagesPerMonth, c.monthly);
    ASSERT_TRUE(VASPAddUser(vasp.data()));
    const std::string file = VaspInDirectory(c.name, true) + "2024.QTA";
    WriteFile(file, c.counters);
    std::string message;
    EXPECT_EQ(CheckMMSQuota(std::string("VASP:") + c.name, 1, true, message), c.allowed);
    EXPECT_EQ(ReadFile(file), c.counters);
  }
}

TEST_F(AccountingTest, VaspCreditAndAlertsOncePerDay) {
  SetIni("[GORVAN]\r\nAlertEMailRecip=admin@example.com\r\n");
  const std::string dir = VaspInDirectory("VASP:shop", true);
  const std::string credit = dir + kVaspCreditFileName;
  EXPECT_EQ(CheckVaspCredit("shop", nullptr, 1, false), kCreditNoLimit);
  EXPECT_EQ(CheckVaspCredit("internalsys", nullptr, 1, false), kCreditInternalAccount);

  WriteFile(credit, Balance(0));
  EXPECT_TRUE(VaspCreditFileExists("shop"));
  std::string message;
  EXPECT_EQ(CheckVaspCredit("shop", &message, 1, true), -1);
  EXPECT_EQ(ReadFile(credit), Balance(0));
  EXPECT_EQ(CheckVaspCredit("VASP:shop", &message, 1, false), -1);
  EXPECT_EQ(ReadFile(credit), Balance(-1));
  EXPECT_EQ(message, "VASP Account shop:  credit limit exceeded.");
  EXPECT_TRUE(Exists(dir + kQuotaAlertMarkerName));
  EXPECT_EQ(AlertMails(), 1u);

  // The quota allows, the credit does not; a second refusal that day sends
  // no second alert; the next day does.
  message.clear();
  EXPECT_FALSE(CheckVASPQuota("VASP:shop", 1, true, message));
  EXPECT_EQ(message, "VASP Account shop:  credit limit exceeded.");
  EXPECT_EQ(AlertMails(), 1u);
  clock_.Advance(std::chrono::hours(24));
  EXPECT_FALSE(CheckVASPQuota("VASP:shop", 1, true, message));
  EXPECT_EQ(AlertMails(), 2u);

  const int today = kLeapDay + 1;  // the clock moved on a day
  // A refusal by the credit counts nothing; a refusal by the quota debits
  // nothing.
  const std::string quota = dir + "2024.QTA";
  ::unlink(quota.c_str());
  EXPECT_FALSE(CheckVASPQuota("shop", 1, false, message));
  EXPECT_EQ(ParseDayCounters(ReadFile(quota))[today - 1], 0u);
  EXPECT_EQ(ReadFile(credit), Balance(-1));
  WriteFile(credit, Balance(5));
  std::vector<uint8_t> vasp(VASP_ACCOUNT_RECORD_SIZE, 0);
  accounts::SetTextField(vasp.data(), accounts::vasp_account::kName, "shop");
  accounts::SetU32Field(vasp.data(), accounts::vasp_account::kMessagesPerDay, 1);
  ASSERT_TRUE(VASPAddUser(vasp.data()));
  WriteFile(quota, Counters({{today, 1}}));
  EXPECT_FALSE(CheckVASPQuota("shop", 1, false, message));
  EXPECT_EQ(ReadFile(credit), Balance(5));
  ASSERT_TRUE(VASPDeleteUser("shop"));
  EXPECT_TRUE(CheckVASPQuota("shop", 1, false, message));
  EXPECT_EQ(ReadFile(credit), Balance(4));
  EXPECT_EQ(ReadFile(quota), Counters({{today, 2}}));

  EXPECT_EQ(CheckVaspCredit("shop", nullptr, 2, false), 2);
  EXPECT_EQ(ReadFile(credit), Balance(2));
  ::unlink(credit.c_str());
  platform::EnsureDirectory(credit);
  EXPECT_FALSE(VaspCreditFileExists("shop"));
}

TEST_F(AccountingTest, OutboundRouteCounts) {
  EXPECT_EQ(CountVASPOutMessages("VASP:mm7", 3, false), 1);
  EXPECT_EQ(CountVASPOutMessages("mm7", 2, true), 1);
  EXPECT_EQ(ReadFile(Path("VASPOUT/mm7/2024.QTA")), Counters({{kLeapDay, 3}}));
}

TEST(AccountingUrls, RequestsCarryTheirValuesEncoded) {
  const std::string recips = "+491/TYPE=VASP:mm7,joe@x.org";
  EXPECT_EQ(BuildMMSPreAuthorizeUrl("http://acct/check", "MMSSend", "+44170", &recips, 2, 500, ""),
            "http://acct/check?PreAuth=Yes&Type=MMSSend&From=%2B44170&To=%2B491%2Cjoe@x.org"
            "&VASP=mm7%2C&MsgCount=2&Size=500");
  EXPECT_EQ(BuildMMSPreAuthorizeUrl("http://acct/check?k=1", "MMSSend", "VASP:shop", nullptr, 1, 0,
                                    "+491/TYPE=PLMN"),
            "http://acct/check?k=1&PreAuth=Yes&Type=MMSSend&From=%2B491&VASPIN=shop&MsgCount=1");
  EXPECT_EQ(BuildMMSAccountingEventUrl("http://a/", "MMSOut", "VASP:shop", "+491/TYPE=PLMN", "m1",
                                       10, "mm7", "a b"),
            "http://a/?Type=MMSOut&From=a%20b&VASPIN=shop&VASP=mm7&To=%2B491&MessageID=m1&Size=10");
  EXPECT_EQ(BuildMMSAccountingEventUrl("http://a/", "MMSSend", "+44170", "+491", "m1", 0, "", ""),
            "http://a/?Type=MMSSend&From=%2B44170&To=%2B491&MessageID=m1");
  EXPECT_LE(
      BuildMMSAccountingEventUrl("http://a/", "T", "s", std::string(40000, 'r'), "", 0, "", "")
          .size(),
      kMmsAccountingUrlMax);
}

TEST(AccountingUrls, PreAuthorizationAnswers) {
  struct Case {
    const char* answer;
    bool allowed;
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nPreAuth=Deny\r\nRejectMessage=  Out of credit\r\n", false,
       "Out of credit"},
      {"preauth=deny", false, "Message rejected"},
      {"PreAuth=Allow", true, ""},
      {"PreAuth=Deny RejectMessage=", false, "Message rejected"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(EvaluateMMSPreAuthorizeAnswer(c.answer, reason), c.allowed) << c.answer;
    EXPECT_EQ(reason, c.reason) << c.answer;
  }
  std::string reason;
  EXPECT_FALSE(
      EvaluateMMSPreAuthorizeAnswer("PreAuth=Deny&RejectMessage=" + std::string(300, 'x'), reason));
  EXPECT_EQ(reason.size(), kPreAuthReasonMax);
}

// A one-request-at-a-time HTTP peer that records the request lines and
// answers every request with the same body.
class AccountingPeer {
 public:
  explicit AccountingPeer(std::string body)
      : listener_(platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort())),
        body_(std::move(body)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~AccountingPeer() {
    listener_->Close();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/acct";
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      platform::TcpListener::AcceptResult r = listener_->Accept(platform::kWaitForever);
      if (r.status == platform::TcpListener::AcceptStatus::kClosed) return;
      if (r.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const long n = platform::Receive(r.socket.fd(), buf, sizeof buf, 5000);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      platform::SendAll(
          r.socket.fd(),
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_,
          5000);
    }
  }
  std::optional<platform::TcpListener> listener_;
  std::string body_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

TEST_F(AccountingTest, CallbacksAskTheService) {
  AccountingPeer deny("PreAuth=Deny\r\nRejectMessage=No money\r\n");
  Relay().settings.mms_accounting_url = deny.url();
  Relay().settings.sms_accounting_url = deny.url();
  std::string reason;
  // A blocked recipient refuses before the service is asked.
  EXPECT_FALSE(MMSPreAuthorizeRecipients("MMSSend", "+44170", {"TO: +491", "CC: +492/TYPE=DENY"}, 1,
                                         0, "", reason));
  EXPECT_EQ(reason, "Unsupported recipient - +492");
  EXPECT_TRUE(deny.requests().empty());
  EXPECT_FALSE(
      MMSPreAuthorizeRecipients("MMSSend", "+44170", {"TO: +491", " BCC: +493"}, 1, 0, "", reason));
  EXPECT_EQ(reason, "No money");
  EXPECT_FALSE(SMSPreAuthorize("SMSSend", "acme", "+491", 1, reason));
  EXPECT_EQ(reason, "Quota exceeded for account");
  SMSAccountingEvent("SMSSend", "acme", "+491", "");
  MMSOutAccountingEvent("+44170", "+491", "abc@relay.example", 9, "mm7");  // off
  Relay().settings.mms_accounting_enable_mms_out = true;
  SetIni("", "[PLENKO]\r\nHostName=relay.example\r\n");
  MMSOutFailedAccountingEvent("+44170", "+491", "abc@relay.example", 9, "mm7");
  const std::vector<std::string> r = deny.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0],
            "GET /acct?PreAuth=Yes&Type=MMSSend&From=%2B44170&To=%2B491%2C%2B493&MsgCount=1 "
            "HTTP/1.1");
  EXPECT_EQ(r[1], "GET /acct?PreAuth=Yes&Type=SMSSend&From=acme&To=%2B491&MsgCount=1 HTTP/1.1");
  EXPECT_EQ(r[2], "GET /acct?Type=SMSSend&From=acme&To=%2B491 HTTP/1.1");
  EXPECT_EQ(r[3],
            "GET /acct?Type=MMSOutFailed&From=%2B44170&VASP=mm7&To=%2B491&MessageID=abc&Size=9 "
            "HTTP/1.1");

  // An unreachable service refuses.
  Relay().settings.mms_accounting_url = "http://127.0.0.1:1/";
  EXPECT_FALSE(MMSPreAuthorize("MMSSend", "+44170", nullptr, 1, 0, "", reason));
  EXPECT_EQ(reason, "Message rejected");
}

}  // namespace
}  // namespace gw
