// The relay program started as a real process, with an MM7 application
// (curl) submitting messages for an outbound VASP route and for an outside
// mail address, and a phone's browser fetching a message of the MMS-to-SMS
// link: what the relay answers must hold after a power loss, and a message
// counts as retrieved only when its page reached the phone. A VASP on
// Python's http.client (mm7_vasp_client.py) submits subjects written with
// character references. An undelivered message turned into an SMS with a
// link goes to the gateway's web port (Python's http.server,
// tests/peers/http_peer.py); one the gateway did not take is tried again, a
// gateway that puts off its answer is waited for, and one that stalls is
// told as a time-out. While a conversion waits for the gateway, the relay
// stops when asked and runs its timed jobs, and a phone's message to
// a recipient reached by SMS is answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/http_test_support.h"
#include "core/mms_headers.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/relay_vasp/relay_vasp_peers.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr const char* kSchema =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";

// The inbound VASP account acme (password Secret) that may use MM7.
void AddMm7Account(const std::string& program_dir) {
  testing_support::AddVaspAccount(program_dir, "acme", gw::accounts::vasp_account::kAllowMm7);
}

// A SubmitReq for one RFC 2822 recipient with a text part.
std::string SubmitReq(const std::string& recipient) {
  const std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
      "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
      "<env:Header><TransactionID xmlns=\"" +
      kSchema + "\" env:mustUnderstand=\"1\">tx-42</TransactionID></env:Header>\r\n" +
      "<env:Body><SubmitReq xmlns=\"" + kSchema +
      "\">\r\n<MM7Version>5.3.0</MM7Version>\r\n"
      "<SenderIdentification><VASPID>acme</VASPID></SenderIdentification>\r\n"
      "<Recipients><To><RFC2822Address>" +
      recipient +
      "</RFC2822Address></To></Recipients>\r\n"
      "<Subject>Stock alert</Subject>\r\n<Content href=\"cid:part1\"/>\r\n"
      "</SubmitReq></env:Body></env:Envelope>\r\n";
  return "--b-mm7\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n\r\n" + xml +
         "\r\n--b-mm7\r\nContent-Type: text/plain\r\nContent-ID: <part1>\r\n\r\nPrices are up\r\n"
         "--b-mm7--\r\n";
}

// The relay's outbound queue against mm7_peer.py, with a mail sender whose
// reports go out to the outside mail host smtp_recorder.py (the RelayHost).
class RelayMm7ClientProcessTest : public relay_vasp_test::RelayAgainstPeerTest {
 protected:
  RelayMm7ClientProcessTest() : RelayAgainstPeerTest(GW_MM7_PEER, "mm7") {}
  void SetUp() override {
    subjects_["+4470502"] = kPhoneSubject;
    // U+FFFE and U+FFFF, well-formed UTF-8 that no XML document may hold,
    // and a surrogate written as UTF-8 (no UTF-8 at all).
    subjects_["+4470504"] =
        "a\xEF\xBF\xBE"
        "b\xEF\xBF\xBF"
        "c\xED\xA0\x80"
        "d";
    // UCS-2 ("Ab" and the euro): a length, charset 1000, the units; SendReq
    // adds the final zero octet.
    subjects_["+4470505"] = std::string(
        "\x0B\x02\x03\xE8\x00"
        "A\x00"
        "b\x20\xAC\x00",
        11);
    StartRelay("MM7", "mm7peer", "/mm7",
               {"+4470300", "+4470301", "+4470400", "+4470500", "+4470502", "+4470504", "+4470505"},
               "rmm7c" + std::to_string(getpid()) + "_");
  }

  // A subject as a phone may send it: Latin-1 without a charset, a control
  // byte, markup.
  static constexpr const char* kPhoneSubject = "Caf\xE9\x01<i>&";

  // The server got a post for the number, and the relay's queue let the
  // message go.
  void WaitForTakenPost(const std::string& number) {
    ASSERT_TRUE(
        WaitFor([&] { return peer_.Log().find("/mm7 " + number + " ") != std::string::npos; },
                std::chrono::seconds(30)))
        << peer_.Log() << relay_->Output();
    ASSERT_TRUE(WaitFor([&] { return !Queued(number.substr(3)); }, std::chrono::seconds(10)))
        << peer_.Log();
  }

  // Whatever bytes a phone put into the subject, the SOAP document stays one
  // that an XML parser reads, and the subject arrives as its text: the server
  // takes the message for the number at the first post.
  void ExpectSubjectArrivesAsText(const std::string& number) {
    ASSERT_NO_FATAL_FAILURE(WaitForTakenPost(number));
    const std::string posts = peer_.Log();
    // "Caf\u00e9<i>&" in UTF-8, the control byte a blank or left out.
    const std::string seen = "/mm7 " + number + " subject=";
    EXPECT_TRUE(posts.find(seen + "436166c3a9203c693e26\n") != std::string::npos ||
                posts.find(seen + "436166c3a93c693e26\n") != std::string::npos)
        << posts;
    EXPECT_EQ(posts.find("malformed"), std::string::npos) << posts;
  }

  // The server reads the document and takes the message for the number at
  // the first post, its subject the UTF-8 given as hex.
  void ExpectSubjectArrives(const std::string& number, const std::string& hex) {
    ASSERT_NO_FATAL_FAILURE(WaitForTakenPost(number));
    const std::string posts = peer_.Log();
    const size_t at = posts.find("/mm7 " + number + " ");
    EXPECT_EQ(posts.substr(at, posts.find('\n', at) - at), "/mm7 " + number + " subject=" + hex);
    EXPECT_EQ(posts.find("/mm7 " + number + " ", at + 1), std::string::npos) << posts;
  }

  bool Queued(const std::string& base) {
    return ::access(dir_.file("VASPQ/" + base + ".MMS").c_str(), F_OK) == 0;
  }
  long RetryCount(const std::string& base) {
    return platform::GetProfileInt(dir_.file("VASPQ/" + base + ".INI"), "Routing", "RetryCount", 0);
  }
};

class RelayMm7ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = FreePort();
    link_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
                  // Outside mail waits for a mail host that is not there.
                  "RelayHost=127.0.0.1:" +
                  std::to_string(FreePort()) +
                  "\r\n[Outbound MMS Routing]\r\nshop=*@vasp.example\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    // The route has no server: what is queued for it stays queued.
    WriteFile(dir_.file("VASPOUT/shop/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
    WriteFile(
        dir_.file("VASPOUT/smslink/VASP.INI"),
        "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(link_port_) + "\r\n");
    AddMm7Account(dir_.path());
    ASSERT_NO_FATAL_FAILURE(StartRelay());
  }
  void TearDown() override { testing_support::ExpectStopsCleanly(*relay_); }

  void StartRelay() {
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), shm_prefix_);
    relay_->SetEnv("LD_PRELOAD", GW_FAILING_QUEUE_SYNC);
    relay_->SetEnv("GW_FAIL_DIR_SYNC", marker_);
    relay_->SetEnv("GW_FAIL_DIR_NAME", "/VASPQ:/PLENKOOUT");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  // Stops the relay and starts it again: its jobs' first run comes at once.
  void RestartRelay() {
    testing_support::ExpectStopsCleanly(*relay_);
    ASSERT_NO_FATAL_FAILURE(StartRelay());
  }

  // curl's whole answer to a SubmitReq for the recipient.
  std::string Submit(const std::string& recipient) {
    const std::string body = dir_.file("submit.body");
    WriteFile(body, SubmitReq(recipient));
    return Curl(
        "-s -i -u acme:Secret -H 'Content-Type: multipart/related; boundary=\"b-mm7\"; "
        "type=\"text/xml\"; start=\"<mm7_msg>\"' --data-binary @'" +
        body + "' http://127.0.0.1:" + std::to_string(web_port_) + "/mm7");
  }

  size_t Files(const std::string& name, const char* pattern) {
    return platform::ListDirectory(dir_.file(name), pattern).size();
  }

  // The store's directory of this hour.
  std::string HourDirectory() {
    const platform::LocalTime now = platform::LocalNow();
    char day[32];
    std::snprintf(day, sizeof day, "%04d%02d%02d/%02d/", now.year, now.month, now.day, now.hour);
    const std::string hour = dir_.file(std::string("PLENKODATA/") + day);
    platform::EnsureDirectory(hour);
    return hour;
  }

  // A message stored ten minutes ago whose recipient has not fetched it, its
  // conversions to an SMS with a link tried `tried` times already; the path
  // of its status file.
  std::string StoreUndelivered(const std::string& name, const std::string& recipient,
                               int tried = 0) {
    const std::string hour = HourDirectory();
    // An m-retrieve-conf with a text body.
    std::string pdu = {'\x8C', '\x84', '\x98', 'T', '9', '\0', '\x8D', '\x92'};
    pdu += std::string("\x96") + "Later" + std::string(1, '\0') + "\x84\x83" + "read me";
    // The relay runs: its store's files are published whole.
    testing_support::PublishFile(hour + name + ".MMS", pdu);
    EXPECT_TRUE(platform::SetFileCreationTime(hour + name + ".MMS",
                                              platform::Now() - std::chrono::minutes(10)));
    const std::string status = hour + name + ".INI";
    std::string text = "[Message]\r\nSender=+4911111/TYPE=PLMN\r\n[Recipient Status]\r\n" +
                       recipient + "=Pending\r\n";
    if (tried > 0) text += "[SMSConversion]\r\n" + recipient + "=" + std::to_string(tried) + "\r\n";
    testing_support::PublishFile(status, text);
    return status;
  }

  // The gateway's web port, and undelivered messages turned into SMS links
  // after a minute; more settings of [PLENKO] with them.
  void ConvertThrough(uint16_t gateway_port, const std::string& more = "") {
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                           std::to_string(gateway_port) + "\r\n");
    std::string settings = ReadFile(dir_.file("PLENKO.INI"));
    settings.insert(
        settings.find("[Outbound MMS Routing]"),
        "UndeliverableRouteToSMS=smslink\r\nUndeliverableRouteToSMSTimeout=1\r\n" + more);
    WriteFile(dir_.file("PLENKO.INI"), settings);
  }

  platform::TempDir dir_;
  const std::string shm_prefix_ = "rmm7" + std::to_string(getpid()) + "_";
  const std::string marker_ = dir_.file("fail-relay-queue-syncs");
  uint16_t web_port_ = 0;
  uint16_t link_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// A submission is answered with success only once what it queued (a VASP
// route's entry, an outside mail) is on stable storage: while the queue
// directory cannot be synced the application is told of the failure, and
// nothing is left queued to go out behind its back.
TEST_F(RelayMm7ProcessTest, SubmissionIsAnsweredOnlyOnceItsQueueFilesAreSynced) {
  struct Case {
    const char* recipient;
    const char* directory;
    const char* pattern;
  };
  for (const Case& c : {Case{"orders@vasp.example", "VASPQ", "*.MMS"},
                        Case{"joe@outside.example", "PLENKOOUT", "*.RFC"}}) {
    SCOPED_TRACE(c.recipient);
    WriteFile(marker_, "");
    const std::string refused = Submit(c.recipient);
    EXPECT_NE(refused.find("<StatusCode>4003</StatusCode>"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("<StatusCode>1000</StatusCode>"), std::string::npos) << refused;
    EXPECT_EQ(Files(c.directory, c.pattern), 0u);
    ::unlink(marker_.c_str());

    const std::string accepted = Submit(c.recipient);
    EXPECT_NE(accepted.find("<StatusCode>1000</StatusCode>"), std::string::npos) << accepted;
    EXPECT_NE(accepted.find("<MessageID>"), std::string::npos) << accepted;
  }
  EXPECT_EQ(Files("VASPQ", "*.MMS"), 1u);
  EXPECT_EQ(Files("VASPQ", "*.INI"), 1u);
}

// The subject of a queued message as its PDU holds it, read field by field
// (a byte of another field's value, such as the date, may be 0x96).
std::string QueuedSubject(const std::string& pdu) {
  gw::MmsHeaderLineOptions options;
  options.dialect = gw::MmsTextDialect::kRelay;  // a UTF-8 subject as its bytes
  const std::string lines =
      "\r\n" + gw::DecodeMmsHeaderLines(
                   std::span(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()), options);
  const size_t at = lines.find("\r\nSubject: ");
  if (at == std::string::npos) return "<no subject>";
  const size_t from = at + 11;
  return lines.substr(from, lines.find("\r\n", from) - from);
}

// A VASP (Python's http.client) submits subjects written with character
// references and entities: each arrives in the queued message as its
// character in UTF-8, a character beyond U+FFFF as its four bytes, and a
// reference to what no XML document may hold as U+FFFD.
TEST_F(RelayMm7ProcessTest, CharacterReferencesArriveAsTheirCharacters) {
  struct Case {
    const char* xml;
    const char* stored;
  };
  for (const Case& c : {
           Case{"&#x1F600;", "\xF0\x9F\x98\x80"},
           Case{"&#128512; and &#x10FFFF;", "\xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBF"},
           Case{"\xF0\x9F\x98\x80 &#xe9;&#8364;", "\xF0\x9F\x98\x80 \xC3\xA9\xE2\x82\xAC"},
           Case{"&lt;b&gt; &amp; &quot;x&apos;", "<b> & \"x'"},
           Case{"a&#xD800;b&#0;c&#x110000;d",
                "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"
                "c\xEF\xBF\xBD"
                "d"},
       }) {
    SCOPED_TRACE(c.xml);
    const std::string answer = testing_support::RunCommand(
        "python3 '" + std::string(GW_MM7_VASP_CLIENT) + "' " + std::to_string(web_port_) +
        " orders@vasp.example '" + c.xml + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("^200 code=1000 id=(\\S+)")))
        << answer << relay_->Output();
    const std::string id = m[1];
    std::string pdu;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.file("VASPQ"), "*.INI")) {
      const std::string ini = dir_.file("VASPQ/" + e.name);
      if (platform::GetProfileString(ini, "Routing", "MessageID", "") == id) {
        pdu = ReadFile(ini.substr(0, ini.size() - 4) + ".MMS");
      }
    }
    ASSERT_FALSE(pdu.empty()) << id;
    EXPECT_EQ(QueuedSubject(pdu), c.stored);
  }
}

// A phone whose connection breaks off while its message page is sent has not
// retrieved the message: the status stays Pending, to be marked Delivered
// by the fetch that gets the whole page.
TEST_F(RelayMm7ProcessTest, MessagePageCutOffIsNotMarkedDelivered) {
  ASSERT_TRUE(WaitFor([&] { return PortOpen(link_port_); })) << relay_->Output();
  // Larger than what the sockets of both ends can buffer.
  const std::string html = "<html><body>" + std::string(24u << 20, 'x') + "</body></html>";
  WriteFile(dir_.file("MMSSMS/12/34/000123.HTM"), html);
  const std::string status = dir_.file("MMSSMS/12/34/000123.INI");
  WriteFile(status,
            "[Message]\r\nSender=+4911111\r\nRecipient=+4470000123\r\nStatus=Pending\r\n"
            "Subject=Hi\r\nDeliveryNotification=No\r\n");
  const std::string request = "GET /?PhoneNumber=%2B4470000123&Code=12345678 HTTP/1.0\r\n\r\n";

  // The page begins to arrive; then the phone goes away with a reset.
  ASSERT_EQ(testing_support::FetchAndReset(link_port_, request), "");
  // The relay's send fails, and then its thread is done with the fetch.
  ASSERT_TRUE(WaitFor([&] {
    return testing_support::SendFailedThen(relay_->Output(), "Closing Connection");
  })) << relay_->Output();
  EXPECT_EQ(platform::GetProfileString(status, "Message", "Status", ""), "Pending");

  const std::string page =
      Curl("-s -o /dev/null -w '%{http_code} %{size_download}' 'http://127.0.0.1:" +
           std::to_string(link_port_) + "/?PhoneNumber=%2B4470000123&Code=12345678'");
  EXPECT_EQ(page, "200 " + std::to_string(html.size())) << page;
  EXPECT_TRUE(WaitFor(
      [&] { return platform::GetProfileString(status, "Message", "Status", "") == "Delivered"; }));
}

// A message still undelivered after UndeliverableRouteToSMSTimeout goes to
// its recipient as an SMS with a link. While the gateway does not take that
// SMS (it answers 503) the recipient is not recorded as reached and the
// message not marked scanned; a later run, with the gateway taking it, hands
// the SMS over, and then the conversion is done for good.
TEST_F(RelayMm7ProcessTest, ConversionToAnSmsLinkIsTriedAgainUntilTheGatewayTakesIt) {
  const std::string status = StoreUndelivered("0000ABCD", "+4470000789");
  // The gateway answers its submission page with 503 while busy exists.
  const std::string busy = dir_.file("gateway-busy");
  WriteFile(busy, "");
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, busy);
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  ConvertThrough(gateway.port());
  auto conversion = [&] {
    return platform::GetProfileString(status, "SMSConversion", "+4470000789", "");
  };
  auto scanned = [&] {
    return platform::GetProfileString(status, "UndeliveredScan", "Scanned", "") == "Yes";
  };

  // The relay's jobs run once a minute.
  ASSERT_TRUE(WaitFor([&] { return conversion() == "1"; }, std::chrono::seconds(150)))
      << relay_->Output();
  EXPECT_FALSE(scanned());

  EXPECT_NE(gateway.requests().find("GET /?PhoneNumber=%2B4470000789&Text="), std::string::npos)
      << gateway.requests();
  ::unlink(busy.c_str());
  ASSERT_TRUE(WaitFor([&] { return scanned(); }, std::chrono::seconds(150))) << relay_->Output();
  EXPECT_EQ(conversion(), "Converted");
  // Handed over once more, and no more.
  const std::string requests = gateway.requests();
  size_t sent = 0;
  for (size_t at = 0;
       (at = requests.find("GET /?PhoneNumber=%2B4470000789", at)) != std::string::npos; ++at) {
    ++sent;
  }
  EXPECT_EQ(sent, 2u) << requests;
}

// A conversion whose SMS the gateway refuses on every try is given up after
// its last one, and the operator is told in the event log, with the
// gateway's answer (a 503 is no failure to connect).
TEST_F(RelayMm7ProcessTest, ConversionGivenUpIsReportedWithTheGatewaysAnswer) {
  const std::string status = StoreUndelivered("0000ABCE", "+4470000790", 4);
  const std::string busy = dir_.file("gateway-busy");
  WriteFile(busy, "");
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, busy);
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  ConvertThrough(gateway.port());
  // The relay's jobs run once a minute.
  ASSERT_TRUE(WaitFor(
      [&] { return platform::GetProfileString(status, "UndeliveredScan", "Scanned", "") == "Yes"; },
      std::chrono::seconds(150)))
      << relay_->Output();
  EXPECT_EQ(platform::GetProfileString(status, "SMSConversion", "+4470000790", ""), "5");
  const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("/0000ABCE for +4470000790 not handed to the SMS gateway after 5 tries; "
                        "given up: SMS Gateway did not take the message: HTTP/1.1 503 "),
            std::string::npos)
      << events;
}

// A gateway that stalls after the start of its answer to the relay's text
// SMS: the conversion's last try is given up, and the operator is told that
// the gateway's answer timed out, with what came of it (the relay did reach
// the gateway).
TEST_F(RelayMm7ProcessTest, ConversionGivenUpAfterAStalledAnswerIsReportedAsATimeOut) {
  const std::string status = StoreUndelivered("0000ABD0", "+4470000793", 4);
  const std::string stall = dir_.file("gateway-stalls");
  WriteFile(stall, "/stall");
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, "", stall);
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  ConvertThrough(gateway.port());
  // The relay's jobs run once a minute; the wait for the gateway's data
  // lasts 120 seconds.
  ASSERT_TRUE(WaitFor(
      [&] { return platform::GetProfileString(status, "UndeliveredScan", "Scanned", "") == "Yes"; },
      std::chrono::seconds(300)))
      << relay_->Output();
  EXPECT_EQ(platform::GetProfileString(status, "SMSConversion", "+4470000793", ""), "5");
  const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("/0000ABD0 for +4470000793 not handed to the SMS gateway after 5 tries; "
                        "given up: Timed out waiting for the SMS Gateway's answer; 52 bytes "
                        "came: HTTP/1.1 200 OK"),
            std::string::npos)
      << events;
}

// A gateway that puts off its answer to the relay's text SMS (as it does
// for a log-in from an address with refused log-ins) is waited for: the
// conversion is handed over at its first try.
TEST_F(RelayMm7ProcessTest, GatewayThatPutsOffItsAnswerTakesTheConversion) {
  const std::string status = StoreUndelivered("0000ABCF", "+4470000791");
  const std::string late = dir_.file("gateway-late");
  WriteFile(late, "/late/40");
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, "", late);
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  ConvertThrough(gateway.port());
  auto conversion = [&] {
    return platform::GetProfileString(status, "SMSConversion", "+4470000791", "");
  };
  // The relay's jobs run once a minute.
  ASSERT_TRUE(WaitFor([&] { return !conversion().empty(); }, std::chrono::seconds(210)))
      << relay_->Output();
  EXPECT_EQ(conversion(), "Converted");
  const std::string requests = gateway.requests();
  EXPECT_NE(requests.find("GET /?PhoneNumber=%2B4470000791"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("GET /?PhoneNumber=%2B4470000791"),
            requests.rfind("GET /?PhoneNumber=%2B4470000791"))
      << requests;
}

// A gateway that stalls in its answer to a conversion's text SMS, or
// trickles it, does not hold the relay's stop: asked to stop through its
// status area while the conversion waits, the relay ends within seconds.
// The try that the stop cut short is not spent, and the next run makes it
// again.
TEST_F(RelayMm7ProcessTest, StopAskedWhileAConversionWaitsForTheGatewayEndsTheRelay) {
  const std::string status = StoreUndelivered("0000ABD2", "+4470000795");
  bool converting = false;
  for (const char* answer : {"/stall", "/trickle"}) {
    SCOPED_TRACE(answer);
    const std::string name = std::string("gateway-") + (answer + 1);
    WriteFile(dir_.file(name + ".as"), answer);
    gw::testing::HttpPeer gateway(dir_, name, {}, "", dir_.file(name + ".as"));
    ASSERT_NE(gateway.port(), 0) << gateway.output();
    if (!converting) {
      ConvertThrough(gateway.port());
      converting = true;
    } else {
      WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                             std::to_string(gateway.port()) + "\r\n");
    }
    // The jobs' first run, at the start, converts the message.
    ASSERT_NO_FATAL_FAILURE(RestartRelay());
    ASSERT_TRUE(WaitFor(
        [&] {
          return gateway.requests().find("GET /?PhoneNumber=%2B4470000795") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << relay_->Output();
    ASSERT_TRUE(testing_support::RequestRelayStop(shm_prefix_));
    int code = 1;
    ASSERT_TRUE(relay_->WaitExit(&code, std::chrono::seconds(60))) << relay_->Output();
    EXPECT_EQ(code, 0) << relay_->Output();
    EXPECT_EQ(platform::GetProfileString(status, "SMSConversion", "+4470000795", ""), "");
    EXPECT_NE(platform::GetProfileString(status, "UndeliveredScan", "Scanned", ""), "Yes");
  }
}

// While a conversion waits for a gateway that trickles its answer, the
// relay's jobs of the next minute run on time: the links of a message that
// every recipient fetched expire, with the conversion still waiting.
TEST_F(RelayMm7ProcessTest, GatewayTricklingItsAnswerDoesNotHoldTheTimedJobs) {
  const std::string status = StoreUndelivered("0000ABD3", "+4470000796");
  WriteFile(dir_.file("gateway-trickles"), "/trickle");
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, "", dir_.file("gateway-trickles"));
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  ConvertThrough(gateway.port(), "ExpireDynamicLinks=1\r\n");
  // The jobs' first run, at the start, converts the message.
  ASSERT_NO_FATAL_FAILURE(RestartRelay());
  ASSERT_TRUE(WaitFor(
      [&] {
        return gateway.requests().find("GET /?PhoneNumber=%2B4470000796") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << relay_->Output();
  // A message fetched by all its recipients, whose links the next minute's
  // run removes.
  const std::string fetched = HourDirectory() + "0000FEED.INI";
  WriteFile(fetched,
            "[Message]\r\nSender=+4911111\r\n[Recipient Status]\r\n+4470000792=Delivered\r\n");
  WriteFile(HourDirectory() + "0000FEED.wml", "<wml/>");
  std::filesystem::last_write_time(
      fetched, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(fetched); }, std::chrono::seconds(150)))
      << relay_->Output();
  // The trickle lasts minutes more: the try is still waiting.
  EXPECT_EQ(platform::GetProfileString(status, "SMSConversion", "+4470000796", ""), "");
}

// A phone's message to a recipient reached by SMS is answered in the time a
// phone waits, whatever the gateway does with the recipient's SMS. A gateway
// that answers at once has the SMS handed over and recorded by then; with a
// gateway that puts off its answer the phone is answered first, and the SMS
// is handed over and recorded when the gateway answers, once.
TEST_F(RelayMm7ProcessTest, PhonesMessageToAnSmsRecipientIsAnsweredWhenTheGatewayWaits) {
  // The gateway answers once the file held is gone.
  const std::string held = dir_.file("gateway-held");
  WriteFile(dir_.file("gateway-answers"), "/after" + held);
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, "", dir_.file("gateway-answers"));
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                         std::to_string(gateway.port()) + "\r\n");
  // The record of the SMS-link message sent to number.
  auto recorded = [&](const std::string& number) {
    if (!std::filesystem::exists(dir_.file("MMSSMS"))) return false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("MMSSMS"))) {
      if (e.path().extension() == ".INI" &&
          platform::GetProfileString(e.path().string(), "Message", "Recipient", "") == number) {
        return true;
      }
    }
    return false;
  };
  struct Case {
    const char* number;
    bool gateway_waits;
  };
  for (const Case& c : {Case{"+4470000797", false}, Case{"+4470000798", true}}) {
    SCOPED_TRACE(c.number);
    if (c.gateway_waits) WriteFile(held, "");
    const std::string pdu = testing_support::Bytes({0x8C, 0x80, 0x98}) +
                            testing_support::Text("t1") +
                            testing_support::Bytes({0x8D, 0x92, 0x89, 0x01, 0x81, 0x97}) +
                            testing_support::Text(std::string(c.number) + "/TYPE=SMS::smslink") +
                            testing_support::Bytes({0x84, 0xA3, 0x01, 0x01, 0x05, 0x83}) + "hello";
    WriteFile(dir_.file("send-req.bin"), pdu);
    // A phone that gives up after a minute (curl's --max-time).
    const std::string conf =
        testing_support::HttpBody(Curl("--data-binary @'" + dir_.file("send-req.bin") +
                                       "' -H 'Content-Type: application/vnd.wap.mms-message' "
                                       "'http://127.0.0.1:" +
                                       std::to_string(web_port_) + "/mm1/internalsys=zulk'"));
    EXPECT_NE(conf.find(testing_support::Bytes({0x92, 0x80})), std::string::npos)
        << relay_->Output();
    const std::string sms = std::string("GET /?PhoneNumber=%2B") + (c.number + 1);
    EXPECT_NE(gateway.requests().find(sms), std::string::npos) << gateway.requests();
    EXPECT_EQ(recorded(c.number), !c.gateway_waits);
    ::unlink(held.c_str());
    EXPECT_TRUE(WaitFor([&] { return recorded(c.number); }, std::chrono::seconds(60)))
        << relay_->Output();
    const std::string requests = gateway.requests();
    EXPECT_EQ(requests.find(sms), requests.rfind(sms)) << requests;
  }
}

// The MMS-to-SMS link's answer (body and status) to a query from a client
// address of the loopback network.
std::string FetchFromLink(uint16_t port, const std::string& from, const std::string& query) {
  return Curl("--interface " + from + " --no-include -w ' %{http_code}' 'http://127.0.0.1:" +
              std::to_string(port) + "/?" + query + "'");
}

constexpr const char* kInvalidCodePage = "<p>Invalid Code</p> 200";
constexpr const char* kTryLaterPage = "<p>Too many wrong codes.  Please try again later</p> 200";

// A retrieval code has four digits: guesses at a number are spaced out, the
// wait growing with each wrong code, so that they stay few. One address
// guessing at a number gets its first tries within seconds, then each waits
// twice as long as the one before, until its next try, the right code too,
// is answered "try again later" unchecked (a part: not found). Twenty
// addresses guessing at another number at once get three tries each before
// the number's count closes them all. The owner of each number, from an
// address of its own, gets the page and its part with the right code at once.
TEST_F(RelayMm7ProcessTest, GuessesAtANumberFromOneAndFromTwentyAddressesAreHeld) {
  ASSERT_TRUE(WaitFor([&] { return PortOpen(link_port_); })) << relay_->Output();
  WriteFile(dir_.file("MMSSMS/LOGIN.HTM"), "<p>@@ErrorMessage@@</p>");
  for (const char* number : {"000123", "000456"}) {
    WriteFile(dir_.file(std::string("MMSSMS/12/34/") + number + ".HTM"), "the page");
    WriteFile(dir_.file(std::string("MMSSMS/12/34/") + number + "/pic.gif"), "GIF89a");
  }
  // Each guesser tries wrong codes until it is told to try later, then the
  // right one; the number of wrong codes it had checked.
  auto guess = [&](const std::string& from, const std::string& number) {
    int checked = 0;
    for (int code = 9900; code < 9920; ++code) {
      const std::string answer = FetchFromLink(
          link_port_, from, "PhoneNumber=%2B4470" + number + "&Code=" + std::to_string(code));
      if (answer == kTryLaterPage) break;
      EXPECT_EQ(answer, kInvalidCodePage) << from;
      ++checked;
    }
    EXPECT_EQ(FetchFromLink(link_port_, from, "PhoneNumber=4470" + number + "&Code=1234"),
              kTryLaterPage)
        << from;
    EXPECT_EQ(
        FetchFromLink(link_port_, from, "PhoneNumber=4470" + number + "&Code=1234&Ref=pic.gif"),
        " 404")
        << from;
    return checked;
  };
  int alone = 0;
  double alone_seconds = 0;
  std::array<int, 20> together{};
  std::vector<std::thread> guessers;
  guessers.emplace_back([&] {
    const auto start = std::chrono::steady_clock::now();
    alone = guess("127.0.0.2", "000123");
    alone_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  for (size_t i = 0; i < together.size(); ++i) {
    guessers.emplace_back(
        [&, i] { together[i] = guess("127.0.0." + std::to_string(10 + i), "000456"); });
  }
  for (std::thread& t : guessers) t.join();
  // Waits of 1, 2, 4 and 8 seconds are waited out, the next ones only when
  // the guesser comes back late enough for what is left of them: the k-th
  // code is checked no sooner than 2^(k-1) - 1 seconds after the first,
  // however slowly the machine runs.
  EXPECT_GE(alone, 5);
  EXPECT_LE(alone, 1 + static_cast<int>(std::log2(1 + alone_seconds))) << alone_seconds;
  // Each further address gets its two cheap tries and a third; a fourth
  // only while the others' wrong codes have not yet reached the number (a
  // slow start of the others can leave the first one more).
  int all = 0;
  for (const int n : together) {
    EXPECT_GE(n, 3);
    EXPECT_LE(n, 5);
    all += n;
  }
  EXPECT_LE(all, 80);
  for (const char* number : {"000123", "000456"}) {
    const std::string owner = std::string("PhoneNumber=%2B4470") + number + "&Code=1234";
    EXPECT_EQ(FetchFromLink(link_port_, "127.0.0.1", owner), "the page 200") << number;
    EXPECT_EQ(FetchFromLink(link_port_, "127.0.0.1", owner + "&Ref=pic.gif"), "GIF89a 200");
  }
}

// Phones behind one operator's WAP gateway share its address: however many
// of them mistype their own codes, another's right code is answered with its
// page at once, and a typo is answered within a second or two however many
// came before it from that address. A phone's own typo costs it a second:
// its right code then gets the page.
TEST_F(RelayMm7ProcessTest, PhonesBehindOneGatewayAreServedAfterOthersTypos) {
  ASSERT_TRUE(WaitFor([&] { return PortOpen(link_port_); })) << relay_->Output();
  WriteFile(dir_.file("MMSSMS/LOGIN.HTM"), "<p>@@ErrorMessage@@</p>");
  WriteFile(dir_.file("MMSSMS/56/78/000789.HTM"), "the page");
  const std::string gateway = "127.0.0.3";
  constexpr int kTypos = 30;
  std::vector<std::string> typo_answers(kTypos);
  std::vector<std::thread> typos;
  for (int i = 0; i < kTypos; ++i) {
    typos.emplace_back([&, i] {
      typo_answers[i] = FetchFromLink(
          link_port_, gateway, "PhoneNumber=%2B44" + std::to_string(7700100000 + i) + "&Code=1111");
    });
  }
  // Every typo has reached the link.
  const std::string came = "Processing connection from " + gateway + "...";
  EXPECT_TRUE(WaitFor([&] {
    return testing_support::Occurrences(ReadFile(dir_.file("PLENKODEBUG.LOG")), came) >=
           static_cast<size_t>(kTypos);
  })) << relay_->Output();
  EXPECT_EQ(FetchFromLink(link_port_, gateway, "PhoneNumber=%2B4470000789&Code=5678"),
            "the page 200");
  for (std::thread& t : typos) t.join();
  for (const std::string& a : typo_answers) EXPECT_EQ(a, kInvalidCodePage);
  // The typos' answers waited two seconds at most, not one more second for
  // each typo before them.
  const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
  const std::regex delay(
      "Refused log-in (\\d+) in a row from 127\\.0\\.0\\.3, answered after (\\d+) seconds");
  int refusals = 0;
  for (auto m = std::sregex_iterator(log.begin(), log.end(), delay); m != std::sregex_iterator();
       ++m, ++refusals) {
    EXPECT_LE(std::stoi((*m)[2]), 2) << (*m)[0];
  }
  EXPECT_EQ(refusals, kTypos);

  const std::string phone = "127.0.0.4";
  EXPECT_EQ(FetchFromLink(link_port_, phone, "PhoneNumber=%2B4470000789&Code=5687"),
            kInvalidCodePage);
  EXPECT_EQ(FetchFromLink(link_port_, phone, "PhoneNumber=%2B4470000789&Code=5678"),
            "the page 200");
}

// A 200 answer that holds no MM7 status (another page, or a SubmitRsp cut
// short) says nothing about the message: it stays queued for a retry, and
// its sender is told nothing. A status refusal is final and reported; a
// success removes the entry.
TEST_F(RelayMm7ClientProcessTest, AnswerWithoutStatusIsRetriedNotRejected) {
  ASSERT_TRUE(WaitFor(
      [&] {
        return RetryCount("70300") == 1 && RetryCount("70301") == 1 && !Queued("70400") &&
               !Queued("70500") &&
               mail_host_.Log().find("X-Mms-Status: Rejected") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << peer_.Log() << mail_host_.Log() << relay_->Output();
  EXPECT_TRUE(Queued("70300"));
  EXPECT_TRUE(Queued("70301"));
  for (const char* kept : {"70300", "70301"}) {
    EXPECT_EQ(platform::GetProfileString(dir_.file(std::string("VASPQ/") + kept + ".INI"),
                                         "Recipients", "Recip1", ""),
              "+44" + std::string(kept) + "/TYPE=VASP:mm7peer");
  }
  const std::string mail = mail_host_.Log();
  EXPECT_NE(mail.find("+4470400"), std::string::npos) << mail;
  for (const char* quiet : {"+4470300", "+4470301", "+4470500"}) {
    EXPECT_EQ(mail.find(quiet), std::string::npos) << quiet << "\n" << mail;
  }
  const std::string posts = peer_.Log();
  for (const char* number : {"+4470300", "+4470301", "+4470400", "+4470500"}) {
    EXPECT_NE(posts.find(std::string("/mm7 ") + number), std::string::npos) << posts;
  }
}

TEST_F(RelayMm7ClientProcessTest, SubjectFromAPhoneKeepsTheDocumentWellFormed) {
  ExpectSubjectArrivesAsText("+4470502");
}

TEST_F(RelayMm7ClientProcessTest, SubjectOfNoXmlCharactersKeepsTheDocumentWellFormed) {
  // U+FFFD for each noncharacter, the surrogate's bytes read as Latin-1.
  ExpectSubjectArrives("+4470504", "61efbfbd62efbfbd63c3adc2a0c28064");
}

TEST_F(RelayMm7ClientProcessTest, Ucs2SubjectArrivesAsItsLetters) {
  ExpectSubjectArrives("+4470505", "4162e282ac");
}

// The same through a route of the AnnyWay dialect, which writes its own
// document.
class RelayAnnyWayClientProcessTest : public RelayMm7ClientProcessTest {
 protected:
  void SetUp() override {
    subjects_["+4470503"] = kPhoneSubject;
    StartRelay("MM7", "annyway", "/mm7", {"+4470503"}, "rawc" + std::to_string(getpid()) + "_",
               "AnnyWay=Yes\r\n");
  }
};

TEST_F(RelayAnnyWayClientProcessTest, SubjectFromAPhoneKeepsTheDocumentWellFormed) {
  ExpectSubjectArrivesAsText("+4470503");
}

}  // namespace
