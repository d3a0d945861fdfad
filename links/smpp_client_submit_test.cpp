#include "links/smpp_client_submit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/gsm7.h"
#include "core/quota.h"
#include "core/strings.h"
#include "links/links_test_support.h"
#include "links/smpp_server.h"
#include "platform/os/clock.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/oskelt_api.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::ReadMatching;

std::map<std::string, std::string> Keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    pos = end + 2;
  }
  return keys;
}

class SmppClientSubmitTest : public testing_support::LinksTest {
 protected:
  void AddAccount(const char* name, const char* forced_senders = "") {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.EnableSmppLogin = 1;
    std::snprintf(r.ForcedSenderAddress, sizeof r.ForcedSenderAddress, "%s", forced_senders);
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  }

  struct Result {
    int status = -1;
    std::string message_id;
  };
  Result Submit(const char* account, const char* sender, const char* recipient, int dcs,
                const char* udh, const std::string& message, bool binary, int flags = 0,
                const char* receipted = "", const char* extra = "") {
    char id[OSKELT_MESSAGE_ID_SIZE];
    std::snprintf(id, sizeof id, "%s", "stale");
    Result r;
    r.status = SMPPServerReceiveMessageCallback("127.0.0.1", account, sender, recipient, 0, dcs,
                                                udh, message.c_str(), flags, binary ? 1 : 0,
                                                receipted, id, extra);
    r.message_id = id;
    return r;
  }

  // Queue files of Q/ (or a sub-directory), in name order.
  std::vector<std::string> QueueFiles(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::ListDirectory(QueueDir() + sub, "*.req")) {
      if (!e.is_directory) names.push_back(e.name);
    }
    return names;
  }
  void ClearQueue() {
    for (const std::string& name : QueueFiles()) std::remove((QueueDir() + name).c_str());
  }
};

// Long messages are cut into segments behind a concatenation element (a
// binary one keeps the client's other header elements); a message that fits
// one SMS is queued as it came, as a segment file when its header already
// numbers it.
TEST_F(SmppClientSubmitTest, MessagesAreCutIntoSegmentsWhereTheyDoNotFit) {
  Gateway().settings.long_text_dcs = 0xF0;
  std::string binary300;
  for (int i = 0; i < 150; ++i) binary300 += StringPrintf("%02X", i);
  const std::vector<uint8_t> a153(153, 'a'), a8(8, 'a');
  struct Part {
    std::string udh;  // %02X stands for the reference
    std::string data;
  };
  struct Case {
    const char* name;
    bool binary;
    int dcs;
    const char* udh;
    std::string message;
    int file_dcs;
    std::vector<Part> parts;         // empty: one plain queue file with the message
    const char* sar_name = nullptr;  // the expected name of a single segment
  };
  const Case cases[] = {
      {"binary with a port element",
       true,
       0xF5,
       "060504ABCD1234",
       binary300,
       0xF5,
       {{"0B0003%02X02010504ABCD1234", binary300.substr(0, 256)},
        {"0B0003%02X02020504ABCD1234", binary300.substr(256)}}},
      {"numbered binary that fits",
       true,
       0xF5,
       "050003AA0201",
       "0102",
       0xF5,
       {{"050003AA0201", "0102"}},
       "SAR-4477-aa-2-1.req"},
      {"16-bit numbered binary",
       true,
       0xF5,
       "06080412AB0201",
       "0102",
       0xF5,
       {{"06080412AB0201", "0102"}},
       "SAR-4477-12ab-2-1.req"},
      {"161 septets",
       false,
       0,
       "",
       std::string(161, 'a'),
       0xF0,
       {{"050003%02X0201", PackSeptetsToHex(a153, 6)},
        {"050003%02X0202", PackSeptetsToHex(a8, 6)}}},
      {"160 septets", false, 0, "", std::string(160, 'a'), 0x00, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearQueue();
    const Result r = Submit("", "Shop", "4477", c.dcs, c.udh, c.message, c.binary);
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> files = QueueFiles();
    if (c.parts.empty()) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(r.message_id + ".req", files[0]);
      const auto keys = Keys(ReadFile(QueueDir() + files[0]));
      EXPECT_EQ(keys.at("Data"), c.message);
      EXPECT_EQ(keys.count("UDH"), 0u);
      EXPECT_EQ(keys.at("Binary"), "0");
      continue;
    }
    ASSERT_EQ(files.size(), c.parts.size());
    if (c.sar_name) {
      EXPECT_EQ(files[0], c.sar_name);
    }
    EXPECT_EQ(r.message_id + ".req", files[0]);
    // SAR-<recipient>-<reference>-<count>-<part>.req
    const unsigned reference =
        std::stoul(files[0].substr(9, files[0].find('-', 9) - 9), nullptr, 16);
    for (size_t n = 0; n < files.size(); ++n) {
      const auto keys = Keys(ReadFile(QueueDir() + files[n]));
      std::string udh = c.parts[n].udh;
      if (size_t at = udh.find("%02X"); at != std::string::npos) {
        udh.replace(at, 4, StringPrintf("%02X", reference));
      }
      EXPECT_EQ(keys.at("UDH"), udh) << files[n];
      EXPECT_EQ(keys.at("Data"), c.parts[n].data) << files[n];
      EXPECT_EQ(keys.at("dcs"), StringPrintf("%02X", static_cast<unsigned>(c.file_dcs)));
      EXPECT_EQ(keys.at("Binary"), "1");
      EXPECT_EQ(keys.at("PhoneNumber"), "4477");
    }
  }
}

TEST_F(SmppClientSubmitTest, QueueFileCarriesTheSubmission) {
  AddAccount("alice");
  SetIni("[SMPPOptions]\r\ntag=1400,Integer,1\r\n");
  Gateway().settings.separate_user_queues = true;
  const Result r = Submit(
      "alice", "Shop\r\nSubmitUser=mallory", "+4477", 0x08, "", "two\r\nlines", false,
      OSKELT_FLAG_RECEIPT_REQUESTED | OSKELT_FLAG_NON_DELIVERY_RECEIPT | OSKELT_FLAG_IS_RECEIPT |
          OSKELT_FLAG_FAILED,
      "0A1B",
      "ServiceType= CMT;Validity=2h;RouteToLocalUser=bob;SMPPOption_tag=7;SMPPOption_other=8");
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> files = QueueFiles("alice");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r.message_id + ".req", files[0]);
  EXPECT_EQ(
      ReadFile(QueueDir() + "alice/" + files[0]),
      "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSubmitUser=alice\r\nSender=ShopSubmitUser=mallory\r\n"
      "PhoneNumber=+4477\r\nData=two\\r\\nlines\r\npid=00\r\ndcs=08\r\nBinary=0\r\n"
      "ReceiptRequested=Yes\r\nNonDelReceiptRequested=Yes\r\nReceiptFailed=Yes\r\n"
      "ReceiptMessageId=0A1B\r\nServiceType=CMT\r\nValidity=2h\r\nRouteToLocalUser=bob\r\n"
      "SMPPOptions=SMPPOption_tag=7\r\n");
  EXPECT_NE(ReadMatching(dir_.path(), "SMSWEB-*.LOG").find("127.0.0.1,alice," + files[0] + ",Text"),
            std::string::npos);
  EXPECT_NE(ReadMatching(Path("USERS/alice"), "SMS-*.LOG").find("SMSSubmit"), std::string::npos);
  EXPECT_NE(ReadMatching(dir_.path(), "SMSIN-*.LOG").find("+4477"), std::string::npos);
}

TEST_F(SmppClientSubmitTest, ForcedSenderAddressReplacesAnUnlistedSender) {
  struct Case {
    const char* forced;
    const char* sender;
    const char* queued;
  };
  const Case cases[] = {
      {"Shop, Info", "Other", "Shop"}, {"Shop, Info", "info", "info"}, {"Shop, Info", "", "Shop"},
      {"Shop", "SHOP", "SHOP"},        {"", "Anything", "Anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.forced) + " / " + c.sender);
    ClearQueue();
    AddAccount("carol", c.forced);
    ASSERT_EQ(Submit("carol", c.sender, "4477", 0, "", "hi", false).status, 0);
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Keys(ReadFile(QueueDir() + files[0])).at("Sender"), c.queued);
  }
}

// A refused submission is answered 0x58 and leaves no queue file, no SMSWEB
// line and no charge.
TEST_F(SmppClientSubmitTest, AccountOverItsLimitsIsRefused) {
  AddAccount("dave");
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"daily quota",
       [] {
         Gateway().settings.default_msg_limit_per_day = 0;
         Gateway().settings.default_msg_limit_per_month = 100;
       }},
      {"no credit", [] { EnableCreditLimit("dave"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const size_t before = QueueFiles().size();
    const std::string web_log = ReadMatching(dir_.path(), "SMSWEB-*.LOG");
    const Result r = Submit("dave", "Shop", "4477", 0, "", "refused", false);
    EXPECT_EQ(r.status, 0x58);
    EXPECT_EQ(r.message_id, "");
    EXPECT_EQ(QueueFiles().size(), before);
    EXPECT_EQ(ReadMatching(dir_.path(), "SMSWEB-*.LOG"), web_log);
    // What fits the limit still goes (and is counted).
    if (c.name == std::string("daily quota")) {
      ASSERT_EQ(QueueFiles().size(), 0u);
      std::string reason;
      Gateway().settings.default_msg_limit_per_day = 1;
      EXPECT_EQ(Submit("dave", "Shop", "4477", 0, "", "fits", false).status, 0);
      EXPECT_FALSE(CheckMessageQuota("dave", reason, 1, true));
      Gateway().settings.default_msg_limit_per_day = kUnlimited;
      Gateway().settings.default_msg_limit_per_month = kUnlimited;
    }
  }
}

// With both defaults set, the account's own limit is the one in its record
// at each submission: what another program writes into the record counts
// from the next submission on.
TEST_F(SmppClientSubmitTest, AccountsOwnLimitIsReadAtEachSubmission) {
  Gateway().settings.default_msg_limit_per_day = 100;
  Gateway().settings.default_msg_limit_per_month = 1000;
  AddAccount("erin");
  const auto set_daily = [](uint32_t daily) {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    ASSERT_NE(SMSFindUserRecord(h, "erin", &r), 0);
    platform::SetMessagesPerDay(r, daily);
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  };
  set_daily(1);
  EXPECT_EQ(Submit("erin", "Shop", "4477", 0, "", "one", false).status, 0);
  EXPECT_EQ(Submit("erin", "Shop", "4477", 0, "", "two", false).status, 0x58);
  set_daily(2);
  EXPECT_EQ(Submit("erin", "Shop", "4477", 0, "", "two", false).status, 0);
  EXPECT_EQ(Submit("erin", "Shop", "4477", 0, "", "three", false).status, 0x58);
  EXPECT_EQ(QueueFiles().size(), 2u);
}

// A destination no link can send to is refused with 0x0B before anything is
// queued, logged or charged; one without digits that names a local account
// still goes to its mailbox.
TEST_F(SmppClientSubmitTest, DestinationWithoutNumberIsRefused) {
  AddAccount("fred");
  Gateway().settings.default_msg_limit_per_day = 1;
  for (const char* recipient : {"", "   ", "+", "abc", "-()-"}) {
    SCOPED_TRACE(std::string("[") + recipient + "]");
    const std::string web_log = ReadMatching(dir_.path(), "SMSWEB-*.LOG");
    for (bool binary : {false, true}) {
      const std::string data = binary ? std::string(400, 'A') : std::string(200, 'a');
      const Result r = Submit("fred", "Shop", recipient, 0, "", data, binary);
      EXPECT_EQ(r.status, kSmppStatusInvalidDestination);
      EXPECT_EQ(r.message_id, "");
    }
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(ReadMatching(dir_.path(), "SMSWEB-*.LOG"), web_log);
  }
  std::string reason;
  EXPECT_TRUE(CheckMessageQuota("fred", reason, 1, true)) << reason;  // nothing charged
  EXPECT_EQ(Submit("fred", "Shop", "+44 (77) 00", 0, "", "ok", false).status, 0);
  Gateway().settings.default_msg_limit_per_day = kUnlimited;

  AddAccount("desk");
  WriteIni("[Inbound SMS Routing]\r\ndesk=helpdesk\r\n");
  ClearQueue();
  EXPECT_EQ(Submit("", "Shop", "helpdesk", 0, "", "to a mailbox", false).status, 0);
  EXPECT_EQ(
      Submit("", "Shop", "nobody", 0, "", "nowhere", false, 0, "", "RouteToLocalUser=desk").status,
      0);
  EXPECT_EQ(QueueFiles().size(), 2u);
}

// A segment whose file is still queued is not overwritten: the client is told
// the submission failed, so it can try again.
TEST_F(SmppClientSubmitTest, SubmissionThatCannotBeWrittenIsAnsweredAsFailed) {
  ASSERT_EQ(Submit("", "Shop", "4477", 0xF5, "050003AA0201", "0102", true).status, 0);
  const Result again = Submit("", "Shop", "4477", 0xF5, "050003AA0201", "0304", true);
  EXPECT_EQ(again.status, kSmppStatusSystemError);
  EXPECT_EQ(again.message_id, "");
  EXPECT_EQ(Keys(ReadFile(QueueDir() + "SAR-4477-aa-2-1.req")).at("Data"), "0102");
  // Messages whose 16-bit references share that low octet are others.
  for (const char* udh : {"06080401AA0201", "06080402AA0201"}) {
    EXPECT_EQ(Submit("", "Shop", "4477", 0xF5, udh, "0506", true).status, 0) << udh;
  }
  EXPECT_EQ(Keys(ReadFile(QueueDir() + "SAR-4477-2aa-2-1.req")).at("UDH"), "06080402AA0201");
}

TEST_F(SmppClientSubmitTest, HeaderWithoutRoomForDataIsRefused) {
  // 140 octets of other elements: nothing of the data would fit a segment.
  const std::string udh = "8C208A" + std::string(0x8A * 2, '0');
  const Result r = Submit("", "Shop", "4477", 0xF5, udh.c_str(), std::string(40, 'A'), true);
  EXPECT_EQ(r.status, kSmppStatusSubmitFailed);
  EXPECT_TRUE(QueueFiles().empty());
}

// The second submission of an account paced at 200 ms is not answered until
// 200 ms after the first (on the program's clock).
TEST_F(SmppClientSubmitTest, PacedAccountWaitsOutItsInterval) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  AddAccount("erin");
  GetSmppAccountState("erin").set_pacing_interval_ms(200);
  const int64_t start = platform::MonotonicMs();
  ASSERT_EQ(Submit("erin", "Shop", "4477", 0, "", "one", false).status, 0);
  EXPECT_LT(platform::MonotonicMs() - start, 200);
  ASSERT_EQ(Submit("erin", "Shop", "4477", 0, "", "two", false).status, 0);
  EXPECT_GE(platform::MonotonicMs() - start, 200);
  EXPECT_EQ(QueueFiles().size(), 2u);
}

}  // namespace
}  // namespace gw
