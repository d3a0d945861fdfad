// Routing received MMS on: the subject override, VASPQ entries for relay
// routes, the post to the relay for e-mail addresses, and the routing value.
#include "links/mms_handover.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/http_test_support.h"
#include "core/spool.h"
#include "links/inbound_intake.h"
#include "links/inbound_sms.h"
#include "links/links_test_support.h"
#include "links/mms_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using gw::testing::CapturedLog;
using testing_support::Append;
using testing_support::AppendField;
using testing_support::AppendMultipart;
using testing_support::AsString;
using testing_support::HttpAnswer;
using testing_support::Pdu;
using testing_support::ReadFile;
using testing_support::TestHttpServer;

class MmsHandoverTest : public testing_support::LinksTest {
 protected:
  void AddAccount(const char* name, bool smtp) {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.EnableSmtpLogin = smtp ? 1 : 0;
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  }
  std::vector<std::string> Queue(const char* pattern) {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path("VASPQ"), pattern)) names.push_back(e.name);
    return names;
  }
  static Pdu RetrieveConf(const std::vector<uint8_t>& from_value, std::string_view subject = "") {
    Pdu m;
    Append(m, {0x8C, 0x84});
    AppendField(m, 0x98, "t1");
    Append(m, {0x8D, 0x92});
    m.push_back(0x89);
    m.insert(m.end(), from_value.begin(), from_value.end());
    AppendField(m, 0x97, "447711/TYPE=PLMN");
    if (!subject.empty()) AppendField(m, 0x96, subject);
    AppendMultipart(m, {{{0x83}, "hi"}});
    return m;
  }
};

TEST_F(MmsHandoverTest, SubjectAddressOverridesRouting) {
  struct Case {
    const char* relay;
    const char* subject;
    const char* routing;  // after the check, starting from "route1"
  };
  const Case cases[] = {
      {"EmbedSenderAddressEnabled=Yes\r\nEmbedSenderDefaultDomain=ex.com\r\n",
       "Hello (FM: bob)", "bob@ex.com"},
      {"EmbedSenderAddressEnabled=Yes\r\nDomainName=d.org\r\n", "x (fm:ann@y.net) z",
       "ann@y.net"},
      {"EmbedSenderAddressEnabled=Yes\r\nDomainName=d.org\r\n", "x (FM:carl\r\nTo: x)", "carl@d.org"},
      {"EmbedSenderAddressEnabled=Yes\r\n", "(FM: bob)", "bob"},
      {"EmbedSenderAddressEnabled=Yes\r\n", "(FM:)", "route1"},
      {"EmbedSenderAddressEnabled=Yes\r\n", "no marker", "route1"},
      {"EmbedSenderAddressEnabled=No\r\n", "(FM: bob)", "route1"},
  };
  for (const Case& c : cases) {
    SetIni("", std::string("[PLENKO]\r\n") + c.relay);
    std::string routing = "route1";
    CheckEmbedSenderAddress(RetrieveConf({0x01, 0x81}, c.subject), routing);
    EXPECT_EQ(routing, c.routing) << c.subject;
  }
}

TEST_F(MmsHandoverTest, RoutingValueNeedsAnAccountOrARoute) {
  AddAccount("mailer", true);
  AddAccount("nomail", false);
  platform::EnsureDirectory(Path("VASPOUT"));
  platform::EnsureDirectory(Path("VASPOUT/r1"));
  testing_support::WriteFile(Path("VASPOUT/r1/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
  platform::EnsureDirectory(Path("VASPOUT/r2"));
  testing_support::WriteFile(Path("VASPOUT/r2/VASP.INI"), "[VASP]\r\n");
  SetIni("", "[PLENKO]\r\nDomainName=dom.example\r\n");
  const std::pair<const char*, const char*> cases[] = {
      {"localuser:mailer", "mailer@dom.example"},
      {"LOCALUSER:nomail", ""},
      {"localuser:ghost", ""},
      {"r1", "r1"},
      {"r2", ""},
      {"../VASPOUT/r1", ""},
      {"a@b.c", "a@b.c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ResolveMmsRouting(in), out) << in;
  SetIni("", "[PLENKO]\r\nHostName=host.example\r\n");
  EXPECT_EQ(ResolveMmsRouting("localuser:mailer"), "mailer@host.example");
}

TEST_F(MmsHandoverTest, RouteGetsAQueueEntryWithRecipientAndSender) {
  struct Case {
    std::vector<uint8_t> from;
    const char* sender_line;
  };
  const Case cases[] = {
      {{0x04, 0x80, 'a', 'b', 0}, "SenderAddress=ab\r\n"},
      {{0x06, 0x80, 0x04, 0xEA, 'c', 'd', 0}, "SenderAddress=cd\r\n"},
      {{0x06, 0x80, 0x04, 0x84, 'e', 'f', 0}, "SenderAddress=?iso-8859-1?ef\r\n"},
      {{0x01, 0x81}, ""},
  };
  for (const Case& c : cases) {
    const Pdu message = RetrieveConf(c.from);
    ASSERT_TRUE(RouteInboundMMSToVASP("r1", "447711/TYPE=PLMN", message, message));
    const std::vector<std::string> pdus = Queue("*.mms");
    ASSERT_EQ(pdus.size(), 1u);
    const std::string stem = pdus[0].substr(0, 8);
    EXPECT_EQ(ReadFile(Path("VASPQ/" + pdus[0])), AsString(message));
    std::string expected = "[Recipients]\r\nRecip1=447711/TYPE=VASP:r1\r\n";
    if (*c.sender_line) expected += std::string("[Routing]\r\n") + c.sender_line;
    EXPECT_EQ(ReadFile(Path("VASPQ/" + stem + ".ini")), expected);
    for (const auto& e : platform::ListDirectory(Path("VASPQ"))) {
      std::remove(Path("VASPQ/" + e.name).c_str());
    }
  }
}

TEST_F(MmsHandoverTest, DeliveryReportSwapsRecipientAndSender) {
  Pdu report;
  Append(report, {0x8C, 0x86, 0x8D, 0x90});
  AppendField(report, 0x97, "447700/TYPE=PLMN");
  Append(report, {0x95, 0x81});
  ASSERT_TRUE(RouteInboundMMSToVASP("r1", "447711/TYPE=PLMN", report, report));
  const std::vector<std::string> inis = Queue("*.ini");
  ASSERT_EQ(inis.size(), 1u);
  EXPECT_EQ(ReadFile(Path("VASPQ/" + inis[0])),
            "[Recipients]\r\nRecip1=447711/TYPE=VASP:r1\r\n"
            "[Routing]\r\nSenderAddress=447700/TYPE=VASP:r1\r\n");
}

TEST_F(MmsHandoverTest, EmailAddressIsPostedToTheRelay) {
  std::string status = "200 OK";
  TestHttpServer relay([&](const std::string&) { return HttpAnswer(status, "", ""); });
  ASSERT_NE(relay.port(), 0);
  SetIni("", "[PLENKO]\r\nWebPort=" + std::to_string(relay.port()) + "\r\n");
  const Pdu message = RetrieveConf({0x04, 0x80, 'a', 'b', 0}, "subj");
  EXPECT_TRUE(RouteInboundMMSToVASP("x@y.z", "447711/TYPE=PLMN", message, message));
  ASSERT_EQ(relay.Requests().size(), 1u);
  const std::string request = relay.Requests()[0];
  Pdu block = {0x8C, 0x80};
  AppendField(block, 0x98, "t1");
  Append(block, {0x8D, 0x92});
  AppendField(block, 0x97, "x@y.z");
  Append(block, {0x89, 0x04, 0x80, 'a', 'b', 0});
  AppendField(block, 0x96, "subj");
  AppendMultipart(block, {{{0x83}, "hi"}});
  EXPECT_EQ(request, "POST /internalSys=zulk HTTP/1.0\r\n"
                     "Content-type: application/vnd.wap.mms-message\r\n"
                     "Content-length: " + std::to_string(block.size()) + "\r\n\r\n" +
                         AsString(block));
  // Anything but 200, an answer without a status number among them, is no
  // acceptance.
  for (const char* refusal : {"500 Broken", "OK", ""}) {
    SCOPED_TRACE(refusal);
    status = refusal;
    CapturedLog log;
    EXPECT_FALSE(RouteInboundMMSToEMail("x@y.z", message, message));
    EXPECT_NE(
        log.Take().find(refusal == std::string("500 Broken") ? "Error code 500 from PLENKO"
                                                             : "Invalid response from PLENKO"),
        std::string::npos);
  }
  status = "200";
  EXPECT_TRUE(RouteInboundMMSToEMail("x@y.z", message, message));
  // Only an m-retrieve-conf goes this road; nothing is sent for others.
  Pdu report = {0x8C, 0x86, 0x84, 0x83};
  EXPECT_FALSE(RouteInboundMMSToEMail("x@y.z", report, report));
  EXPECT_EQ(relay.Requests().size(), 5u);
  // An unreachable relay refuses too.
  SetIni("", "[PLENKO]\r\nWebPort=1\r\n");
  EXPECT_FALSE(RouteInboundMMSToEMail("x@y.z", message, message));
}

TEST_F(MmsHandoverTest, PushedDeliveryReportIsStoredOrRouted) {
  // A WAP push to the MMS port carrying an m-delivery-ind.
  const std::string push = "010603BEAF84" "8C86" "8D90" "8B" "696400" "9581";
  for (const char* routing : {"", "r1"}) {
    platform::EnsureDirectory(Path("VASPOUT"));
    platform::EnsureDirectory(Path("VASPOUT/r1"));
    testing_support::WriteFile(Path("VASPOUT/r1/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
    WriteIni(std::string("[GORVAN]\r\nReceiveMMS=Yes\r\n[SMPP - s:1]\r\nMMSRouting=") + routing +
             "\r\n");
    WriteInboundMessage("SMPP - s:1", "+447700", "447711", "0605040B8423F0", push, 0, 0xF5, 0,
                        true, "", "");
    ProcessInboundPass(false);
    EXPECT_TRUE(platform::ListDirectory(Path("SMS-IN")).empty()) << routing;
  }
  const auto headers = platform::ListDirectory(GetMmsInDirectory(), "*.hdr");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(ReadFile(GetMmsInDirectory() + headers[0].name),
            "Message-type: m-delivery-ind\r\nMMS-version: 1.0\r\nMessage-id: id\r\n"
            "Status: Retrieved\r\n");
  const std::vector<std::string> inis = Queue("*.ini");
  ASSERT_EQ(inis.size(), 1u);
  EXPECT_EQ(ReadFile(Path("VASPQ/" + inis[0])), "[Recipients]\r\nRecip1=447711/TYPE=VASP:r1\r\n");
}

}  // namespace
}  // namespace gw
