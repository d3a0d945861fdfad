// UCP and CIMD links over calls that stand in for the protocol library: the
// keys, the failure texts of each step, what a submit carries and the end of
// a pass. The libraries themselves are tested against a UCP message centre in
// tests/ucp_link and platform/mirrow.
#include "links/ucp_cimd_link.h"

#include <gtest/gtest.h>

#include "links/links_test_support.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

class UcpCimdLinkTest : public testing_support::LinksTest {
 protected:
  struct Record {
    int connects = 0, binds = 0, checks = 0, enquires = 0, yields = 0;
    std::vector<ProtocolSubmit> submits;
  };

  // Calls whose results the test sets.
  ProtocolCalls Calls(Record& r, int connect = 0, int bind = 0, int submit = 0, int check = 1,
                      int enquire = 0) {
    ProtocolCalls c;
    c.loaded = true;
    c.connect = [&r, connect](int, const std::string&, int) { return ++r.connects, connect; };
    c.bind = [&r, bind](int, const std::string&, const std::string&) { return ++r.binds, bind; };
    c.submit = [&r, submit](int, const ProtocolSubmit& m) {
      r.submits.push_back(m);
      return submit;
    };
    c.check_link_status = [&r, check](int) { return ++r.checks, check; };
    c.enquire_link = [&r, enquire](int, const std::string&) { return ++r.enquires, enquire; };
    c.yield = [&r](int, int) { ++r.yields; };
    c.error_text = [](int code) { return "text " + std::to_string(code); };
    return c;
  }

  static LinkSettings Settings(const std::string& name) {
    LinkSettings s;
    s.index = 1;
    s.name = name;
    s.kind = LinkKindOf(name);
    return s;
  }
};

TEST_F(UcpCimdLinkTest, KeysOfBothKinds) {
  WriteIni(
      "[UCP - smsc.example:3000]\r\nUserName=4470000\r\nPassword=pw\r\nLocalPort=7000\r\n"
      "BindIP=127.0.0.1\r\nReceive=Yes\r\nKeepAlive=30\r\n"
      "[CIMD - 10.0.0.5]\r\nKeepAlive=x\r\n");
  UcpCimdLinkConfig c = ReadUcpCimdLinkConfig("UCP - smsc.example:3000");
  EXPECT_EQ(c.host, "smsc.example");
  EXPECT_EQ(c.port, 3000);
  EXPECT_EQ(c.user_name, "4470000");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.local_port, 7000);
  EXPECT_EQ(c.bind_ip, "127.0.0.1");
  EXPECT_TRUE(c.receive);
  EXPECT_EQ(c.keep_alive_seconds, 30);
  c = ReadUcpCimdLinkConfig("cimd - 10.0.0.5");
  EXPECT_EQ(c.host, "10.0.0.5");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.local_port, 0);
  EXPECT_FALSE(c.receive);
  EXPECT_EQ(c.keep_alive_seconds, 0);
}

TEST_F(UcpCimdLinkTest, ExtraParametersOnlyForPresentValues) {
  EXPECT_EQ(UcpExtraParameters("A1", "alice", "0000ABCD"),
            "BillingInfo=A1; LocalUser=alice; OurMsgId=0000ABCD");
  EXPECT_EQ(UcpExtraParameters("", "", "0000ABCD"), "OurMsgId=0000ABCD");
  EXPECT_EQ(UcpExtraParameters(std::string(800, 'b'), "", "1").size(), kUcpExtraParametersMax);
}

TEST_F(UcpCimdLinkTest, EachFailedStepHasItsText) {
  WriteIni("[UCP - 127.0.0.1:1]\r\n[CIMD - 127.0.0.1:1]\r\n");
  struct Case {
    const char* link;
    bool loaded;
    int connect, bind;
    const char* text;
  };
  const Case cases[] = {
      {"UCP - 127.0.0.1:1", false, 0, 0,
       "UCP Failure -- Support DLL MIRROW.DLL did not initialize"},
      {"CIMD - 127.0.0.1:1", false, 0, 0,
       "CIMD Failure -- Support DLL TREVANE.DLL did not initialize"},
      {"UCP - 127.0.0.1:1", true, 1, 0, "UCP Failure -- Unable to connect to UCP server at 127.0.0.1:1"},
      {"CIMD - 127.0.0.1:1", true, 0, 7,
       "CIMD Failure -- Unable to login to CIMD server with specified parameters:  text 7"},
      {"UCP - 127.0.0.1:1", true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    ProtocolCalls calls = Calls(r, c.connect, c.bind);
    calls.loaded = c.loaded;
    auto sender = CreateUcpCimdLinkSender(Settings(c.link), calls);
    EXPECT_EQ(sender->Open(), c.text);
    sender->Close();
  }
  // A local port already taken.
  auto taken = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(taken);
  WriteIni("[UCP - 127.0.0.1:1]\r\nLocalPort=" + std::to_string(taken->port()) +
           "\r\nBindIP=127.0.0.1\r\n");
  Record r;
  auto sender = CreateUcpCimdLinkSender(Settings("UCP - 127.0.0.1:1"), Calls(r));
  EXPECT_EQ(sender->Open(), "UCP Failure -- Unable to bind to local UCP port " +
                                std::to_string(taken->port()));
  EXPECT_EQ(r.connects, 0);
}

TEST_F(UcpCimdLinkTest, SubmitCarriesTheMessageAndUcpItsExtraParameters) {
  WriteIni("[UCP - h:1]\r\n[CIMD - h:1]\r\n");
  QueuedSms sms;
  sms.recipient = "+44 7700-900001";
  sms.udh = "050003AB0201";
  sms.data = "D069";
  sms.dcs = 0;
  sms.pid = 0x40;
  sms.flags = 0x02;
  sms.billing_info = "A1";
  sms.submit_user = "alice";
  OutboundMessage m{sms, "Q/0000ABCD.req", "0000ABCD.req", "", "0000ABCD", "4470000", false};
  for (const char* link : {"UCP - h:1", "CIMD - h:1"}) {
    SCOPED_TRACE(link);
    Record r;
    auto sender = CreateUcpCimdLinkSender(Settings(link), Calls(r, 0, 0, 24));
    ASSERT_EQ(sender->Open(), "");
    const SendResult result = sender->Send(m);
    EXPECT_EQ(result.outcome, SendOutcome::kFailed);
    EXPECT_EQ(result.status, 24u);
    EXPECT_EQ(result.error_text, "text 24");
    EXPECT_EQ(sender->ReceiptStatus(result), 0x45u);
    ASSERT_EQ(r.submits.size(), 1u);
    const ProtocolSubmit& s = r.submits[0];
    EXPECT_EQ(s.recipient, "+447700900001");
    EXPECT_EQ(s.sender, "4470000");
    EXPECT_TRUE(s.binary);  // a UDH makes it binary
    EXPECT_EQ(s.pid, 0x40);
    EXPECT_EQ(s.flags, 0x02);
    EXPECT_EQ(s.extra, std::string(link).rfind("UCP", 0) == 0
                           ? "BillingInfo=A1; LocalUser=alice; OurMsgId=0000ABCD"
                           : "");
    sender->Close();
  }
}

TEST_F(UcpCimdLinkTest, EndOfPassKeepAliveAndLinkCheck) {
  struct Case {
    const char* keep_alive;
    bool failed_before;
    int enquire, check;
    int enquires, yields;
    bool usable;
  };
  const Case cases[] = {
      {"", false, 0, 1, 0, 1, true},   // no keep-alive: only the check and the pump
      {"", true, 0, 1, 0, 0, false},   // a failed pass stays failed
      {"30", true, 0, 1, 1, 1, true},  // an answered keep-alive mends it
      {"30", true, 1, 1, 1, 0, false},
      {"30", false, 0, 0, 0, 0, false},  // recently active: no keep-alive; broken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keep_alive) + (c.failed_before ? " failed" : ""));
    WriteIni(std::string("[UCP - h:1]\r\nKeepAlive=") + c.keep_alive + "\r\n");
    Record r;
    auto sender = CreateUcpCimdLinkSender(Settings("UCP - h:1"), Calls(r, 0, 0, 0, c.check, c.enquire));
    ASSERT_EQ(sender->Open(), "");
    EXPECT_EQ(sender->EndOfPass(c.failed_before), c.usable);
    EXPECT_EQ(r.enquires, c.enquires);
    EXPECT_EQ(r.yields, c.yields);
    sender->Close();
  }
}

}  // namespace
}  // namespace gw
