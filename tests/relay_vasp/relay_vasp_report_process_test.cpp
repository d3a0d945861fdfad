// The relay program tells the sender of a message what became of it, started
// as a real process with real peers: VASPs on Python's http.client
// (mm7_vasp_client.py) submit over MM7, an aiosmtpd mail host
// (tests/relay_smtp_out/mail_host.py, the RelayHost) refuses every recipient
// "refused@..." for good and records each envelope, and an MM7 server on
// Python's http.server (mm7_peer.py) is the URL at which the VASP acme takes
// its reports (the outbound route acmereports, which the routing table gives
// "VASP:acme"), and, at another path, the VASP kappa, whose account gives
// its messages the sender address +447700977777 (the route kappareports);
// the VASP zeta has no such route. Phones fetch their messages with curl;
// a recipient reached by an SMS with a link (the route smslink) has its SMS
// taken by the gateway's web port (Python's http.server,
// tests/peers/http_peer.py) and fetches its page from the MMS-to-SMS link
// with curl; so does a phone whose message the relay sent it that way once
// the phone had not fetched it in time.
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
#include "core/http_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/profile.h"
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
    testing_support::AddVaspAccount(dir_.path(), "kappa", vasp::kAllowMm7, "+447700977777");
    // Reports for a VASP are composed by the relay's compose program.
    ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\n"
                  "DomainName=relay.test\r\nRelayHost=127.0.0.1:" +
                  std::to_string(host_->port()) +
                  "\r\n[Outbound MMS Routing]\r\nacmereports=VASP:acme\r\n"
                  "kappareports=VASP:kappa\r\nsmslink=" +
                  kSmsLinkNumber + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    WriteFile(dir_.file("VASPOUT/acmereports/VASP.INI"),
              "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:" + std::to_string(report_url_.port()) +
                  "/mm7\r\n");
    WriteFile(dir_.file("VASPOUT/kappareports/VASP.INI"),
              "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:" + std::to_string(report_url_.port()) +
                  "/kappa\r\n");
    link_port_ = FreePort();
    WriteFile(
        dir_.file("VASPOUT/smslink/VASP.INI"),
        "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(link_port_) + "\r\n");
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
  // The phone's fetch of the message that its first notification in the
  // gateway's queue announces: the retrieved PDU.
  void Fetch(const std::string& number, std::string& pdu) {
    std::string url;
    ASSERT_TRUE(WaitFor(
        [&] {
          return !(url = testing_support::FirstNotificationUrl(dir_.file("Q"), number)).empty();
        },
        std::chrono::seconds(30)))
        << relay_->Output();
    const std::string answer = testing_support::Curl("'" + url + "'");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    pdu = testing_support::HttpBody(answer);
  }
  // The phone's read report on the retrieved message, to its sender as the
  // phone sees it, posted by the machine's internal account without naming
  // the reader (its From is the insert-address token).
  void SendReadReport(const std::string& pdu) {
    using testing_support::Bytes;
    using testing_support::Text;
    WriteFile(dir_.file("read.bin"), Bytes({0x8C, 0x87, 0x8D, 0x90, 0x8B}) +
                                         Text(testing_support::MmsTextField(pdu, 0x8B)) +
                                         Bytes({0x97}) + Text(FromAddress(pdu)) +
                                         Bytes({0x89, 0x01, 0x81, 0x9B, 0x80}));
    const std::string answer = testing_support::Curl(
        "--data-binary @'" + dir_.file("read.bin") +
        "' -H 'Content-Type: application/vnd.wap.mms-message' http://127.0.0.1:" +
        std::to_string(web_port_) + "/mm1/internalsys=zulk");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
  }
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

  // The retrieval code of the message in the MMS-to-SMS store whose SMS
  // with a link the gateway took for the number ("" before): the two
  // levels of the directory of its record.
  std::string LinkCode(const std::string& number) {
    std::error_code ec;  // the relay writes as the store is walked
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.file("MMSSMS"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      if (path.extension() == ".INI" &&
          platform::GetProfileString(path.string(), "Message", "Recipient", "") == number) {
        return path.parent_path().parent_path().filename().string() +
               path.parent_path().filename().string();
      }
    }
    return {};
  }

  // The number that the routing table reaches by an SMS with a link.
  static constexpr const char* kSmsLinkNumber = "+4470000135";

  platform::TempDir dir_;
  relay_vasp_test::ScriptPeer report_url_;
  std::unique_ptr<testing_support::MailHost> host_;
  uint16_t web_port_ = 0;
  uint16_t link_port_ = 0;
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
// answers it with another: a message of a VASP without a route for its
// reports, with a mail address as its sender, is refused, and the report
// reaches the mail host from "<>".
TEST_F(RelayVaspReportProcessTest, ReportByMailGoesOutWithTheNullReturnPath) {
  ASSERT_NO_FATAL_FAILURE(
      Submit("refused@four.example", "--report --account zeta --sender joe@outside.example"));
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
    WriteFile(dir_.file("read.bin"), Bytes({0x8C, 0x87, 0x8D, 0x90, 0x8B}) +
                                         Text(testing_support::MmsTextField(pdu, 0x8B)) +
                                         Bytes({0x97}) + Text(from) +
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
  // The report names the phone that read the message: the internal account
  // that posted it named none, and the message had that one recipient.
  EXPECT_NE(
      report_url_.Log().find("/mm7 read status=Read recipient=+4470000123 sender=ShortCode:acme\n"),
      std::string::npos)
      << report_url_.Log();
  EXPECT_EQ(report_url_.Log().find("VASP:"), std::string::npos) << report_url_.Log();
  for (const std::string& queued : GatewayQueue()) {
    EXPECT_EQ(queued.find("VASP"), std::string::npos) << queued;
  }
}

// A VASP's message that names a sender address (a number or a short code in
// its SubmitReq, a mail address, or the one its account gives it) is still
// the VASP's: the phone's fetch and the phone's read report reach the VASP
// as a DeliveryReportReq and a ReadReplyReq over the route that takes its
// reports, naming the sender as the message named it and the phone that
// read it, and so does the mail host's refusal of a recipient. Nothing goes
// to that address: no push or SMS through the gateway, no mail.
TEST_F(RelayVaspReportProcessTest, ReportsOnAVaspsMessageGoByItsRouteWhateverSenderItNames) {
  struct Case {
    const char* phone;
    const char* flags;
    const char* path;     // of the route that takes the VASP's reports
    const char* sender;   // as the reports name it
    const char* address;  // the message's sender address
  };
  const Case cases[] = {
      {"+4470000131", "--sender Number:+447700966666", "/mm7", "Number:+447700966666",
       "+447700966666"},
      {"+4470000132", "--sender ShortCode:5566", "/mm7", "ShortCode:5566", "5566"},
      {"+4470000133", "--account kappa", "/kappa", "Number:+447700977777", "+447700977777"},
      {"+4470000134", "--sender joe@outside.example", "/mm7", "RFC2822Address:joe@outside.example",
       "joe@outside.example"},
  };
  ASSERT_NO_FATAL_FAILURE(Submit("refused@five.example", "--report --sender Number:+447700966666"));
  std::vector<std::string> fetched;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    ASSERT_NO_FATAL_FAILURE(Submit(c.phone, std::string("--report --read-reply ") + c.flags));
    fetched.emplace_back();
    ASSERT_NO_FATAL_FAILURE(Fetch(c.phone, fetched.back()));
    ASSERT_EQ(FromAddress(fetched.back()).rfind(c.address, 0), 0u) << FromAddress(fetched.back());
  }
  const auto line = [](const Case& c, const char* kind) {
    return std::string(c.path) + " " + kind + " recipient=" + c.phone + " sender=" + c.sender +
           "\n";
  };
  const auto all_reported = [&](const char* kind) {
    for (const Case& c : cases) {
      if (report_url_.Log().find(line(c, kind)) == std::string::npos) return false;
    }
    return true;
  };
  const std::string refusal =
      "/mm7 report status=Rejected recipient=refused@five.example sender=Number:+447700966666\n";
  ASSERT_TRUE(WaitFor(
      [&] {
        return all_reported("report status=Retrieved") &&
               report_url_.Log().find(refusal) != std::string::npos;
      },
      std::chrono::seconds(90)))
      << report_url_.Log() << Joined(GatewayQueue()) << relay_->Output();
  for (size_t i = 0; i < fetched.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(SendReadReport(fetched[i]));
  }
  ASSERT_TRUE(WaitFor([&] { return all_reported("read status=Read"); }, std::chrono::seconds(90)))
      << report_url_.Log() << Joined(GatewayQueue()) << relay_->Output();
  // One of each for each message, and nothing else.
  EXPECT_EQ(Occurrences(report_url_.Log(), " report status="), 5u) << report_url_.Log();
  EXPECT_EQ(Occurrences(report_url_.Log(), " read status="), 4u) << report_url_.Log();

  // Nothing waits to go out any more; the gateway's queue holds the phones'
  // notifications and nothing for the senders' addresses, and no mail went.
  EXPECT_TRUE(WaitFor([&] {
    return platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("PLENKOOUT"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("VASPQ"), "*.MMS").empty();
  })) << relay_->Output();
  for (const std::string& queued : GatewayQueue()) {
    bool a_phone = false;
    for (const Case& c : cases) {
      a_phone = a_phone ||
                queued.find(std::string("PhoneNumber=") + c.phone + "\r\n") != std::string::npos;
    }
    EXPECT_TRUE(a_phone) << queued;
  }
  EXPECT_EQ(HostLog().find("joe@outside.example"), std::string::npos) << HostLog();
  EXPECT_EQ(HostLog().find("\"mail_from\": \"<>\""), std::string::npos) << HostLog();
}

// A VASP's message to a recipient reached by an SMS with a link, naming a
// number as its sender: once the gateway took the SMS, the recipient's
// fetch of the page at the MMS-to-SMS link reaches the VASP as a
// DeliveryReportReq over the route that takes its reports, naming the
// sender as the message named it. Nothing goes to that number: the
// gateway's web port had only the SMS with the link, and its queue holds
// no push.
TEST_F(RelayVaspReportProcessTest, SmsLinkRecipientsFetchIsReportedByTheVaspsRoute) {
  gw::testing::HttpPeer gateway(dir_, "gateway");
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                         std::to_string(gateway.port()) + "\r\n");
  ASSERT_NO_FATAL_FAILURE(Submit(kSmsLinkNumber, "--report --sender Number:+447700966666"));
  std::string code;
  ASSERT_TRUE(
      WaitFor([&] { return !(code = LinkCode(kSmsLinkNumber)).empty(); }, std::chrono::seconds(60)))
      << gateway.requests() << relay_->Output();
  ASSERT_TRUE(testing_support::PortOpen(link_port_)) << relay_->Output();
  const std::string page = testing_support::Curl(
      "--no-include -w ' %{http_code}' 'http://127.0.0.1:" + std::to_string(link_port_) +
      "/?PhoneNumber=%2B" + std::string(kSmsLinkNumber + 1) + "&Code=" + code + "'");
  ASSERT_TRUE(page.ends_with(" 200")) << page;
  ASSERT_NE(page.find("Prices are up"), std::string::npos) << page;

  const std::string report = std::string("/mm7 report status=Retrieved recipient=") +
                             kSmsLinkNumber + " sender=Number:+447700966666\n";
  ASSERT_TRUE(WaitFor([&] { return report_url_.Log().find(report) != std::string::npos; },
                      std::chrono::seconds(60)))
      << report_url_.Log() << Joined(GatewayQueue()) << relay_->Output();
  EXPECT_EQ(Occurrences(report_url_.Log(), " report status="), 1u) << report_url_.Log();
  EXPECT_TRUE(WaitFor([&] {
    return platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("PLENKOOUT"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("VASPQ"), "*.MMS").empty();
  })) << relay_->Output();
  EXPECT_TRUE(GatewayQueue().empty()) << Joined(GatewayQueue());
  const std::string requests = gateway.requests();
  EXPECT_EQ(Occurrences(requests, "GET /"), 1u) << requests;
  EXPECT_NE(requests.find("GET /?PhoneNumber=%2B" + std::string(kSmsLinkNumber + 1)),
            std::string::npos)
      << requests;
  EXPECT_EQ(requests.find("PhoneNumber=%2B447700966666"), std::string::npos) << requests;
}

// A VASP's message naming a number as its sender, which its phone did not
// fetch in time, is sent to the phone as an SMS with a link
// (UndeliverableRouteToSMS) under the relay's own account: the phone's fetch
// of that page reaches the VASP as a DeliveryReportReq over its route too,
// and nothing goes to the number.
TEST_F(RelayVaspReportProcessTest, ConvertedMessagesFetchIsReportedByTheVaspsRoute) {
  const std::string phone = "+4470000136";
  gw::testing::HttpPeer gateway(dir_, "gateway");
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                         std::to_string(gateway.port()) + "\r\n");
  ASSERT_NO_FATAL_FAILURE(Submit(phone, "--report --sender Number:+447700966666"));
  ASSERT_TRUE(
      WaitFor([&] { return !testing_support::FirstNotificationUrl(dir_.file("Q"), phone).empty(); },
              std::chrono::seconds(30)))
      << relay_->Output();
  // The message was stored ten minutes ago, and the relay, started again,
  // converts what was not fetched within a minute at once.
  testing_support::ExpectStopsCleanly(*relay_);
  size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("PLENKODATA"))) {
    if (e.path().extension() != ".MMS") continue;
    ASSERT_TRUE(platform::SetFileCreationTime(e.path().string(),
                                              platform::Now() - std::chrono::minutes(10)));
    ++stored;
  }
  ASSERT_EQ(stored, 1u);
  std::string settings = ReadFile(dir_.file("PLENKO.INI"));
  settings.insert(settings.find("[Outbound MMS Routing]"),
                  "UndeliverableRouteToSMS=smslink\r\nUndeliverableRouteToSMSTimeout=1\r\n");
  WriteFile(dir_.file("PLENKO.INI"), settings);
  relay_ = std::make_unique<testing_support::ProgramProcess>(
      "plenko", dir_.path(), "rvrep" + std::to_string(getpid()) + "_");
  ASSERT_TRUE(relay_->Start());
  std::string code;
  ASSERT_TRUE(WaitFor([&] { return !(code = LinkCode(phone)).empty(); }, std::chrono::seconds(90)))
      << gateway.requests() << relay_->Output();
  ASSERT_TRUE(WaitFor([&] { return testing_support::PortOpen(link_port_); })) << relay_->Output();
  const std::string page = testing_support::Curl(
      "--no-include -w ' %{http_code}' 'http://127.0.0.1:" + std::to_string(link_port_) +
      "/?PhoneNumber=%2B" + phone.substr(1) + "&Code=" + code + "'");
  ASSERT_TRUE(page.ends_with(" 200")) << page;

  const std::string report =
      "/mm7 report status=Retrieved recipient=" + phone + " sender=Number:+447700966666\n";
  ASSERT_TRUE(WaitFor([&] { return report_url_.Log().find(report) != std::string::npos; },
                      std::chrono::seconds(60)))
      << report_url_.Log() << Joined(GatewayQueue()) << relay_->Output();
  EXPECT_EQ(Occurrences(report_url_.Log(), " report status="), 1u) << report_url_.Log();
  EXPECT_TRUE(WaitFor([&] {
    return platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty() &&
           platform::ListDirectory(dir_.file("VASPQ"), "*.MMS").empty();
  })) << relay_->Output();
  for (const std::string& queued : GatewayQueue()) {
    EXPECT_NE(queued.find("PhoneNumber=" + phone + "\r\n"), std::string::npos) << queued;
  }
  EXPECT_EQ(gateway.requests().find("PhoneNumber=%2B447700966666"), std::string::npos)
      << gateway.requests();
}

}  // namespace
