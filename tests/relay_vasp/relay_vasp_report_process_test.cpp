// The relay program tells the sender of a message what became of it, started
// as a real process with real peers: VASPs on Python's http.client
// (mm7_vasp_client.py) submit over MM7, an aiosmtpd mail host
// (tests/relay_smtp_out/mail_host.py, the RelayHost) refuses every recipient
// "refused@..." for good and records each envelope, and an MM7 server on
// Python's http.server (mm7_peer.py) is the URL at which the VASP acme takes
// its reports (the outbound route acmereports, which the routing table gives
// "VASP:acme"); the VASP zeta has no such route. Phones fetch their
// messages with curl.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/relay_accounts.h"
#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"
#include "tests/relay_vasp/relay_vasp_peers.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/mms_phone.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::FreePort;
using testing_support::Occurrences;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RelayVaspReportProcessTest : public ::testing::Test {
 protected:
  RelayVaspReportProcessTest() : report_url_(GW_MM7_PEER, dir_.path(), "reports") {}

  void SetUp() override {
    host_ = std::make_unique<testing_support::MailHost>(GW_MAIL_HOST, dir_.path());
    if (!host_->skip().empty()) GTEST_SKIP() << host_->skip();
    ASSERT_NE(host_->port(), 0) << "mail_host.py did not start";
    ASSERT_NE(report_url_.port(), 0) << "mm7_peer.py did not start";

    namespace vasp = gw::accounts::vasp_account;
    testing_support::AddVaspAccount(dir_.path(), "acme", vasp::kAllowMm7);
    testing_support::AddVaspAccount(dir_.path(), "zeta", vasp::kAllowMm7);
    // Reports for a VASP are composed by the relay's compose program.
    ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\n"
                  "DomainName=relay.test\r\nRelayHost=127.0.0.1:" +
                  std::to_string(host_->port()) +
                  "\r\n[Outbound MMS Routing]\r\nacmereports=VASP:acme\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    WriteFile(dir_.file("VASPOUT/acmereports/VASP.INI"),
              "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:" + std::to_string(report_url_.port()) +
                  "/mm7\r\n");
    relay_ = std::make_unique<testing_support::ProgramProcess>(
        "plenko", dir_.path(), "rvrep" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return testing_support::PortOpen(web_port_); })) << relay_->Output();
  }
  void TearDown() override {
    if (relay_) testing_support::ExpectStopsCleanly(*relay_);
  }

  // A VASP's SubmitReq for the recipient; flags: more options of
  // mm7_vasp_client.py. The relay takes it.
  void Submit(const std::string& recipient, const std::string& flags) {
    const std::string answer = testing_support::RunCommand(
        "python3 '" + std::string(GW_MM7_VASP_CLIENT) + "' " + std::to_string(web_port_) + " '" +
        recipient + "' Prices " + flags + " 2>&1");
    ASSERT_EQ(answer.rfind("200 code=1000 ", 0), 0u) << answer << relay_->Output();
  }

  std::string HostLog() { return host_->Log(); }
  // The address of a PDU's From field (its length, the address token, the
  // text).
  static std::string FromAddress(const std::string& pdu) {
    const std::vector<uint8_t> field = gw::MmsHeaderField(
        std::span(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()), 0x89, 4096);
    if (field.size() < 4 || field[2] != 0x80) return {};
    return std::string(field.begin() + 3, std::find(field.begin() + 3, field.end(), uint8_t{0}));
  }
  std::string DebugLog() { return ReadFile(dir_.file("PLENKODEBUG.LOG")); }
  // The reports the VASP's URL received, one line each.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    const std::string log = report_url_.Log();
    for (size_t at = log.find(" report "); at != std::string::npos;
         at = log.find(" report ", at + 1)) {
      out.push_back(log.substr(at + 1, log.find('\n', at) - at - 1));
    }
    return out;
  }
  // The SMS queue files waiting for the gateway, one text each.
  std::vector<std::string> GatewayQueue() {
    std::vector<std::string> out;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.file("Q"), "*.req")) {
      out.push_back(e.name + ": " + ReadFile(dir_.file("Q/" + e.name)));
    }
    return out;
  }
  std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += t + "\n";
    return out;
  }

  platform::TempDir dir_;
  relay_vasp_test::ScriptPeer report_url_;
  std::unique_ptr<testing_support::MailHost> host_;
  uint16_t web_port_ = 0;
  std::unique_ptr<testing_support::ProgramProcess> relay_;
};

// A recipient that the mail host refuses for good is reported to a VASP
// that asked for a delivery report as an MM7 DeliveryReportReq "Rejected" at
// the URL of the route that takes its reports. One that did not ask, and
// one without such a route, are told nothing: the debug log says why, and
// nothing goes to the gateway (as an SMS to a phone named after the VASP)
// or anywhere else.
TEST_F(RelayVaspReportProcessTest, RefusalIsReportedOnlyToAVaspThatAskedThroughItsRoute) {
  ASSERT_NO_FATAL_FAILURE(Submit("refused@one.example", "--report"));
  ASSERT_NO_FATAL_FAILURE(Submit("refused@two.example", ""));
  ASSERT_NO_FATAL_FAILURE(Submit("refused@three.example", "--report --account zeta"));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = DebugLog();
        return !Reports().empty() &&
               log.find(
                   "VASP:acme asked for no delivery report: none is sent about "
                   "refused@two.example") != std::string::npos &&
               log.find("No outbound route takes the reports of VASP:zeta") != std::string::npos;
      },
      std::chrono::seconds(90)))
      << report_url_.Log() << HostLog() << relay_->Output();
  for (const char* refused : {"one", "two", "three"}) {
    EXPECT_NE(HostLog().find(std::string("\"rcpt_refused\": \"refused@") + refused + ".example"),
              std::string::npos)
        << HostLog();
  }
  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << report_url_.Log();
  EXPECT_EQ(reports[0].rfind("report status=Rejected recipient=", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("refused@one.example"), std::string::npos) << reports[0];
  // The VASP sent no sender address: it is named by its account, as its
  // code, and not as a number.
  EXPECT_TRUE(reports[0].ends_with(" sender=ShortCode:acme")) << reports[0];
  // Nothing else is left to go out: no report waits, none went to the
  // gateway, none by mail.
  EXPECT_TRUE(WaitFor([&] {
    return platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("PLENKOOUT"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("VASPQ"), "*.MMS").empty();
  })) << relay_->Output();
  EXPECT_TRUE(GatewayQueue().empty()) << Joined(GatewayQueue());
  EXPECT_EQ(HostLog().find("\"mail_from\": \"<>\", \"rcpt\": [\"VASP"), std::string::npos)
      << HostLog();
}

// A report by mail goes out with the null return path, so that no mail host
// answers it with another: a VASP's message with a sender address is
// refused, and the report reaches the mail host from "<>".
TEST_F(RelayVaspReportProcessTest, ReportByMailGoesOutWithTheNullReturnPath) {
  ASSERT_NO_FATAL_FAILURE(Submit("refused@four.example", "--sender joe@outside.example"));
  const std::string report = "{\"mail_from\": \"<>\", \"rcpt\": [\"joe@outside.example\"]}";
  EXPECT_TRUE(WaitFor(
      [&] { return HostLog().find("\"rcpt\": [\"joe@outside.example\"]") != std::string::npos; },
      std::chrono::seconds(60)))
      << HostLog() << relay_->Output();
  EXPECT_NE(HostLog().find(report), std::string::npos) << HostLog();
  EXPECT_NE(HostLog().find("\"rcpt_refused\": \"refused@four.example\""), std::string::npos)
      << HostLog();
}

// The road that was there before: a phone fetches a VASP's message that
// asked for a delivery report, and the VASP gets a DeliveryReportReq
// "Retrieved" at the URL of its route. A VASP without such a route gets
// none, and no phone named after it is sent anything.
TEST_F(RelayVaspReportProcessTest, PhonesFetchIsReportedToTheVaspThroughItsRoute) {
  ASSERT_NO_FATAL_FAILURE(Submit("+4470000123", "--report"));
  ASSERT_NO_FATAL_FAILURE(Submit("+4470000124", "--report --account zeta"));
  std::vector<std::string> fetched;
  for (const char* number : {"+4470000123", "+4470000124"}) {
    SCOPED_TRACE(number);
    std::string url;
    ASSERT_TRUE(WaitFor(
        [&] {
          return !(url = testing_support::FirstNotificationUrl(dir_.file("Q"), number)).empty();
        },
        std::chrono::seconds(30)))
        << relay_->Output();
    const std::string answer = testing_support::Curl("'" + url + "'");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    fetched.push_back(testing_support::HttpBody(answer));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        return !Reports().empty() && DebugLog().find(
                                         "No outbound route takes the reports of "
                                         "VASP:zeta") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << report_url_.Log() << relay_->Output();
  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << report_url_.Log();
  EXPECT_EQ(reports[0].rfind("report status=Retrieved recipient=", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("+4470000123"), std::string::npos) << reports[0];
  EXPECT_TRUE(reports[0].ends_with(" sender=ShortCode:acme")) << reports[0];
  // The report's mail is taken away once the report is queued for the VASP.
  EXPECT_TRUE(
      WaitFor([&] { return platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty(); }));
  // The gateway's queue holds the two phones' notifications and nothing for
  // anybody else.
  for (const std::string& queued : GatewayQueue()) {
    EXPECT_TRUE(queued.find("PhoneNumber=+4470000123\r\n") != std::string::npos ||
                queued.find("PhoneNumber=+4470000124\r\n") != std::string::npos)
        << queued;
  }

  // Each phone sends a read report to the message's sender as it sees it
  // (the VASP's name with "/TYPE=PLMN"): acme's goes by its report route as
  // a ReadReplyReq, zeta's nowhere; neither becomes a push or an SMS.
  for (const std::string& pdu : fetched) {
    const std::string from = FromAddress(pdu);
    ASSERT_EQ(from.rfind("VASP:", 0), 0u) << from;
    using testing_support::Bytes;
    using testing_support::Text;
    WriteFile(dir_.file("read.bin"),
              Bytes({0x8C, 0x87, 0x8D, 0x90, 0x8B}) +
                  Text(testing_support::MmsTextField(pdu, 0x8B)) + Bytes({0x97}) + Text(from) +
                  Bytes({0x89, 0x01, 0x81, 0x9B, 0x80}));
    const std::string answer = testing_support::Curl(
        "--data-binary @'" + dir_.file("read.bin") +
        "' -H 'Content-Type: application/vnd.wap.mms-message' http://127.0.0.1:" +
        std::to_string(web_port_) + "/mm1/internalsys=zulk");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
  }
  const auto reads = [&] { return Occurrences(report_url_.Log(), " read status="); };
  ASSERT_TRUE(WaitFor(
      [&] {
        return reads() == 1 && Occurrences(DebugLog(),
                                           "No outbound route takes the reports of "
                                           "VASP:zeta") >= 2;
      },
      std::chrono::seconds(60)))
      << report_url_.Log() << relay_->Output();
  EXPECT_NE(report_url_.Log().find(" read status=Read"), std::string::npos) << report_url_.Log();
  EXPECT_NE(report_url_.Log().find(" sender=ShortCode:acme\n"), std::string::npos)
      << report_url_.Log();
  EXPECT_EQ(report_url_.Log().find("VASP:"), std::string::npos) << report_url_.Log();
  for (const std::string& queued : GatewayQueue()) {
    EXPECT_EQ(queued.find("VASP"), std::string::npos) << queued;
  }
}

}  // namespace
