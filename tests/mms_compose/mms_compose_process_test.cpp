// Every road through the MMS compose program, with the real programs: the
// gateway (gorvans), the relay (plenko) and skiffel beside them in a fresh
// program directory. Messages go in over the wire (curl's multipart form to
// the gateway, Python's smtplib to the relay, mail_client.py); phones are
// played by reading the notifications the relay queued for the gateway and
// fetching the notified URL with curl. tshark's MMS dissector reads every
// message that comes out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/wsp_values.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mms_phone.h"
#include "tests/support/outside_host.h"
#include "tests/support/stop_check.h"
#include "tests/support/tshark.h"

namespace {

using testing_support::CatchingServer;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::NotAllowedText;
using testing_support::OutsideHost;
using testing_support::PercentEncoded;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The text of field code in a PDU's header block.
std::string TextField(const std::string& pdu, uint8_t code) {
  return testing_support::MmsTextField(pdu, code);
}

class MmsComposeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
    // The relay adapts content only with every converter of an installation.
    std::filesystem::create_directories(dir_.file("AudioBin"));
    ASSERT_TRUE(testing_support::InstallProgram("AudioBin/converter", dir_.path()));
    relay_port_ = FreePort();
    smtp_port_ = FreePort();
    // Two gateway accounts that send and receive mail, in the account file of
    // the program directory.
    ::setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    for (const char* name : {"bob", "carol"}) {
      SmsAccountRecord r{};
      std::snprintf(r.name, sizeof r.name, "%s", name);
      std::snprintf(r.password, sizeof r.password, "Secret");
      r.EnableSmtpLogin = 1;
      EXPECT_NE(SMSAddUser(h, &r), 0);
    }
    SMSCloseUserFile(h);
    ::unsetenv(platform::kProgramDirEnv);
  }

  void TearDown() override {
    for (auto* p : {gateway_.get(), relay_.get()}) {
      if (!p || !p->Running()) continue;
      testing_support::ExpectStopsCleanly(*p);
    }
  }

  // The relay with its web and SMTP ports and the HostName line given; extra
  // lines join [PLENKO]. It is
  // recorded as the running relay service, as the gateway asks before it
  // takes an MMS.
  void StartRelay(const std::string& extra = "",
                  const std::string& host_name = "HostName=127.0.0.1\r\n") {
    WritePlenkoIni(host_name + extra);
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_) && PortOpen(smtp_port_); }))
        << relay_->Output();
    WriteFile(dir_.file("TirzelPlenko.service"),
              "[Service]\nExecStart=" + testing_support::OutputDirectory() + "/plenko\n");
    WriteFile(dir_.file("TirzelPlenko.pid"), std::to_string(relay_->pid()) + "\n");
  }

  void WritePlenkoIni(const std::string& extra) {
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port_) +
                  "\r\nIPAddress=127.0.0.1\r\nDomainName=relay.test\r\n"
                  "SMTPPort=" +
                  std::to_string(smtp_port_) + "\r\n" + extra);
  }

  void StartGateway() {
    gateway_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(gateway_port_) + "\r\n");
    gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gateway_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_port_); })) << gateway_->Output();
  }

  // Sends a mail of the kind (mail_client.py) as bob; the recipients the
  // relay refused.
  std::string SendMail(const std::string& kind, const std::vector<std::string>& rcpts) {
    std::string line = std::string("python3 '") + GW_MMS_COMPOSE_TEST_DIR + "/mail_client.py' " +
                       std::to_string(smtp_port_) + " bob Secret " + kind + " bob@relay.test";
    for (const std::string& r : rcpts) line += " '" + r + "'";
    const std::string out = RunCommand(line + " 2>&1");
    const size_t at = out.find("refused=");
    return at == std::string::npos ? out : out.substr(at + 8, out.find('\n', at) - at - 8);
  }

  // The WAP pushes and text messages queued in the gateway's queue directory
  // for the number (testing_support::QueuedForNumber).
  std::vector<std::string> Queued(const std::string& number, bool binary = true) {
    return testing_support::QueuedForNumber(dir_.file("Q"), number, binary);
  }

  // The MMS PDUs pushed to the number.
  std::vector<std::string> PushedPdus(const std::string& number) {
    return testing_support::PushedPdus(dir_.file("Q"), number);
  }

  // Fetches the message a notification points at, as the phone does; the
  // answer's body.
  std::string Fetch(const std::string& notification, const std::string& user_agent = "") {
    const std::string url = TextField(notification, 0x83);
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(relay_port_) + "/", 0), 0u) << url;
    const std::string answer =
        Curl((user_agent.empty() ? "" : "-A '" + user_agent + "' ") + "'" + url + "'");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    return testing_support::HttpBody(answer);
  }

  // tshark's reading of a message; it must be clean.
  std::string Dissect(const std::string& mms) {
    const testing_support::TsharkMms decoded =
        testing_support::DecodeMmsWithTshark(mms, dir_.path());
    if (!decoded.available) return "tshark is not installed";
    EXPECT_EQ(decoded.problems, "") << decoded.text;
    return decoded.text;
  }

  static void ExpectLines(const std::string& text, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }

  // The files with the extension in a directory of the program directory.
  size_t Files(const std::string& dir, const std::string& extension) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(dir), ec)) {
      n += e.is_regular_file() && e.path().extension() == extension;
    }
    return n;
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwcompose" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t relay_port_ = 0;
  uint16_t smtp_port_ = 0;
  uint16_t gateway_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> gateway_;
};

TEST_F(MmsComposeProcessTest, WebSubmissionReachesTheRelayAndThePhones) {
  // A relay setting that makes the gateway hand its MMS to the relay.
  StartRelay("ExpireDynamicLinks=60\r\n");
  StartGateway();
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4);
  for (int i = 0; jpeg.size() < 5000; ++i) jpeg += static_cast<char>(i);
  WriteFile(dir_.file("upload/pic.jpg"), jpeg);
  const std::string reply = Curl(
      "-F Phone=+4479,+4480 -F MMSSUBJECT=Holiday -F 'MMSText=Hello there' "
      "-F 'MMSFile=@" +
      dir_.file("upload/pic.jpg") +
      "' "
      "'http://127.0.0.1:" +
      std::to_string(gateway_port_) + "/'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply << gateway_->Output();
  EXPECT_NE(reply.find("MMSMessageID="), std::string::npos) << reply;
  EXPECT_NE(reply.find(", Recipient=+4479,+4480"), std::string::npos) << reply;

  // The first phone is notified and fetches the whole message.
  const std::vector<std::string> first = PushedPdus("+4479");
  ASSERT_EQ(first.size(), 1u) << relay_->Output();
  ASSERT_EQ(first[0].substr(0, 2), "\x8C\x82");
  const std::string message = Fetch(first[0]);
  ASSERT_EQ(message.substr(0, 2), "\x8C\x84");
  ExpectLines(Dissect(message),
              {"Type: m-retrieve-conf", "Subject: Holiday",
               "Content-Type: application/vnd.wap.multipart.related; type=application/smil",
               "Part: 1, content-type: application/smil", "Part: 2, content-type: text/plain",
               "Hello there", "Part: 3, content-type: image/jpeg", "Content-Location: pic.jpg",
               "Media type: image/jpeg (5000 bytes)"});

  // A phone that shows no pictures (its profile, found by its User-Agent)
  // gets the message recomposed without the picture and its slide.
  if (RunCommand("command -v convert").empty()) {
    GTEST_SKIP() << "ImageMagick is not installed: the relay adapts nothing";
  }
  WriteFile(dir_.file("UAPROF/UAMAP.INI"), "[UAMap]\r\nTextOnlyPhone=textonly.xml\r\n");
  WriteFile(dir_.file("UAPROF/textonly.xml"),
            "<rdf:RDF><prf:MmsCcppAccept><rdf:Bag><rdf:li>text/plain</rdf:li>"
            "<rdf:li>application/smil</rdf:li></rdf:Bag></prf:MmsCcppAccept></rdf:RDF>");
  const std::vector<std::string> second = PushedPdus("+4480");
  ASSERT_EQ(second.size(), 1u);
  const std::string adapted = Fetch(second[0], "TextOnlyPhone/1.0");
  const std::string text = Dissect(adapted);
  ExpectLines(
      text, {"Type: m-retrieve-conf", "Subject: Holiday", "Part: 1, content-type: application/smil",
             "Part: 2, content-type: text/plain", "Hello there"});
  EXPECT_EQ(text.find("image/jpeg"), std::string::npos) << text;
  EXPECT_EQ(text.find("pic.jpg"), std::string::npos) << text;
}

// Phones fetch a message by the URL the relay names it by. A relay started
// without a HostName (set empty, or not there at all) names this machine by
// its own name, and says so as it starts; a HostName set is the host. (The
// URL was "http://:<port>/..." or named the host "X", and neither reaches
// the relay.)
TEST_F(MmsComposeProcessTest, ARelayWithoutAHostNameNamesItsMessagesByThisMachine) {
  const std::string machine = platform::MachineHostName();
  ASSERT_FALSE(machine.empty());
  StartRelay("ExpireDynamicLinks=60\r\n", "HostName=\r\n");
  StartGateway();
  EXPECT_NE(ReadFile(dir_.file("PLENKODEBUG.LOG"))
                .find("HostName is not set under [PLENKO] in PLENKO.INI: message URLs and ids "
                      "name this machine as " +
                      machine + "; set HostName to the name phones reach this relay by"),
            std::string::npos)
      << relay_->Output();

  const std::string port = std::to_string(relay_port_);
  const struct {
    std::string setting;
    std::string phone;
    std::string host;
  } cases[] = {
      {"HostName=\r\n", "+4479", machine},
      {"", "+4480", machine},
      {"HostName=mms.example\r\n", "+4481", "mms.example"},
  };
  for (const auto& c : cases) {
    WritePlenkoIni(c.setting + "ExpireDynamicLinks=60\r\n");
    const std::string reply = Curl("-F Phone=" + c.phone + " -F 'MMSText=Hello there' " +
                                   "'http://127.0.0.1:" + std::to_string(gateway_port_) + "/'");
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply << gateway_->Output();
    const std::vector<std::string> pushed = PushedPdus(c.phone);
    ASSERT_EQ(pushed.size(), 1u) << relay_->Output();
    const std::string url = TextField(pushed[0], 0x83);
    const std::string prefix = "http://" + c.host + ":" + port + "/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << c.phone << " " << url;
    // The message is there, at that path of the relay's address.
    const std::string answer =
        Curl("'http://127.0.0.1:" + port + "/" + url.substr(prefix.size()) + "'");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(testing_support::HttpBody(answer).substr(0, 2), "\x8C\x84");
  }
}

// A web MMS that names its sender only as the submission's Sender (no
// MMSFROM): the relay keeps that sender for the message, and the phone sees
// it in the notification and in the message it fetches.
TEST_F(MmsComposeProcessTest, WebSubmissionsSenderIsTheMessagesSender) {
  StartRelay("ExpireDynamicLinks=60\r\n");
  StartGateway();
  const std::string reply = Curl(
      "-F Phone=+4479 -F Sender=+4477 -F 'MMSText=Hello there' "
      "'http://127.0.0.1:" +
      std::to_string(gateway_port_) + "/'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply << gateway_->Output();
  const size_t id = reply.find("MMSMessageID=");
  ASSERT_NE(id, std::string::npos) << reply;
  const std::string store_path = reply.substr(id + 13, reply.find(',', id) - id - 13);
  EXPECT_EQ(
      testing_support::FileKeys(ReadFile(dir_.file("PLENKODATA/" + store_path + ".INI")))["Sender"],
      "+4477");

  const std::vector<std::string> pushed = PushedPdus("+4479");
  ASSERT_EQ(pushed.size(), 1u) << relay_->Output();
  ExpectLines(Dissect(pushed[0]), {"Type: m-notification-ind", "From: +4477/TYPE=PLMN"});
  ExpectLines(Dissect(Fetch(pushed[0])), {"Type: m-retrieve-conf", "From: +4477/TYPE=PLMN"});
}

// MM over WAP with a URL-only answer: the relay makes the message's WAP page
// and the gateway answers with the page's address, which the phone opens.
TEST_F(MmsComposeProcessTest, UrlOnlyAnswerCarriesTheAddressOfTheRelaysPage) {
  StartRelay();
  StartGateway();
  const std::string reply = Curl(
      "-F Phone=+4479 -F MMSSUBJECT=Greeting -F 'MMSText=Hello there' "
      "-F MMSWAPPush=Yes -F MMWAPURLOnly=Yes 'http://127.0.0.1:" +
      std::to_string(gateway_port_) + "/'");
  const std::string head =
      "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-type: text/plain\r\n\r\n";
  ASSERT_EQ(reply.rfind(head, 0), 0u) << reply << gateway_->Output();
  const std::string line = reply.substr(head.size());
  const std::string prefix = "URL=http://127.0.0.1:" + std::to_string(relay_port_) + "/";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
  const std::string url = line.substr(4, line.size() - 6);
  // The message's store path (date, hour, number) names the page.
  const std::string path = url.substr(prefix.size() - 4);
  ASSERT_EQ(path.size(), std::string("20240101/10/0000ABCD.wml?id=%2B4479").size()) << url;
  EXPECT_EQ(path.substr(8, 1) + path.substr(11, 1), "//") << url;
  EXPECT_EQ(path.substr(20), ".wml?id=%2B4479") << url;
  // Nothing was pushed to the phone.
  EXPECT_TRUE(Queued("+4479").empty());

  // The phone opens the page at that address.
  const std::string page = Curl("'" + url + "'");
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page << relay_->Output();
  EXPECT_NE(page.find("Content-Type: text/vnd.wap.wml\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Greeting"), std::string::npos) << page;
  EXPECT_NE(page.find("Hello there"), std::string::npos) << page;
}

// A web MMS from another machine (a network namespace, made after the
// programs started), anonymous and then logged in to an account: content
// named by URL on this host, by the address of the link between them or
// another interface's, by loopback, through the gateway's own web port
// (whose request would pass for this machine's and fetch from loopback), at
// the link-local metadata address, by IPv6 literals or by a redirect from
// the requester's own machine, is refused as a URL not allowed. No server on
// this host sees a connection, nothing reaches the relay's store or a
// phone, and the request's uploads are removed. Content on the requester's
// own machine is fetched, composed and announced, for either.
TEST_F(MmsComposeProcessTest, AnotherMachinesContentUrlsNeverReachThisHost) {
  StartRelay();
  StartGateway();
  OutsideHost outside;
  if (!outside.failure().empty()) GTEST_SKIP() << outside.failure();
  CatchingServer here(dir_, "here", "0.0.0.0");
  CatchingServer there(dir_, "there", outside.outside_address(), &outside);
  ASSERT_TRUE(here.ready()) << here.output();
  ASSERT_TRUE(there.ready()) << there.output();
  const std::string& host = outside.host_address();
  const std::string& elsewhere = outside.outside_address();
  const std::string gateway = "http://" + host + ":" + std::to_string(gateway_port_) + "/";
  const std::string port = std::to_string(here.port());
  std::vector<std::string> refused = {
      here.Url(host, "/say/link.mms"),
      here.Url("127.0.0.1", "/say/loopback.jpg"),
      gateway + "?PhoneNumber=%2B4478&MMSFile=" +
          PercentEncoded(here.Url("127.0.0.1", "/say/loopback.mms")),
      "http://169.254.169.254/latest/meta-data/pic.jpg",
      "http://[::1]:" + port + "/say/v6-loopback.jpg",
      "http://[::ffff:" + host + "]:" + port + "/say/v6-mapped.jpg",
      there.Url(elsewhere, "/redirect-to/" + PercentEncoded(here.Url(host, "/say/redirected.jpg"))),
  };
  const std::string other = testing_support::OtherHostAddress({host});
  if (!other.empty()) refused.push_back(here.Url(other, "/say/other-interface.mms"));
  WriteFile(dir_.file("upload/pic.jpg"), std::string("\xFF\xD8\xFF\xE0picture", 11));
  const auto submit = [&](const std::string& credentials, const std::string& form) {
    return RunCommand(outside.Inside("curl -s -i --max-time 60 " + credentials + " " + form + " '" +
                                     gateway + "'"));
  };
  // Files of the name or extension anywhere under a directory.
  const auto count = [&](const std::string& dir, const std::string& tail) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir_.file(dir), ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      n += it->is_regular_file() && name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    }
    return n;
  };
  const auto stored_messages = [&] { return count("PLENKODATA", ".MMS"); };
  const auto requester = [&](const std::string& who, const std::string& credentials,
                             const std::string& phone, size_t stored) {
    for (const std::string& url : refused) {
      const std::string reply =
          submit(credentials, "-F Phone=" + phone + " -F 'MMSFile=@" + dir_.file("upload/pic.jpg") +
                                  "' --form-string 'MMSFile=" + url + "'");
      EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << who << " " << url << reply;
      EXPECT_NE(reply.find(NotAllowedText(url)), std::string::npos) << who << " " << url << reply;
    }
    EXPECT_EQ(here.connections(), "") << who;
    EXPECT_EQ(stored_messages(), stored) << who;
    EXPECT_EQ(count("TEMP", "pic.jpg"), 0u) << who;
    EXPECT_TRUE(Queued(phone).empty()) << who;
    EXPECT_TRUE(Queued("+4478").empty()) << who;

    // The requester's own content: composed, stored and announced; the
    // phone fetches it from the relay.
    const std::string note = "/say/note-" + who + ".txt";
    const std::string reply = submit(
        credentials, "-F Phone=" + phone + " -F 'MMSText=Hello there' --form-string 'MMSFile=" +
                         there.Url(elsewhere, note) + "'");
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << who << reply << gateway_->Output();
    EXPECT_NE(there.requests().find("GET " + note), std::string::npos) << who;
    EXPECT_EQ(stored_messages(), stored + 1) << who;
    const std::vector<std::string> pushed = PushedPdus(phone);
    ASSERT_EQ(pushed.size(), 1u) << who << gateway_->Output();
    ExpectLines(Dissect(Fetch(pushed[0])),
                {"Type: m-retrieve-conf", "Hello there", note.substr(5)});
    EXPECT_EQ(here.connections(), "") << who;
  };
  requester("anonymous", "", "+4479", 0);
  // Logged in (log-in required from now on): an account is a customer's.
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nWebPort=" +
                                         std::to_string(gateway_port_) + "\r\nWebAuth=Yes\r\n");
  requester("logged-in", "-u bob:Secret", "+4477", 1);
}

TEST_F(MmsComposeProcessTest, MailWithAPictureBecomesOneMmsForThePhone) {
  StartRelay();
  EXPECT_EQ(SendMail("picture", {"+4479@relay.test"}), "{}");
  ASSERT_TRUE(WaitFor([&] { return !PushedPdus("+4479").empty(); }, std::chrono::seconds(30)))
      << relay_->Output();
  ASSERT_TRUE(WaitFor([&] { return Files("PLENKOIN", ".RFC") == 0; }));
  const std::vector<std::string> notified = PushedPdus("+4479");
  ASSERT_EQ(notified.size(), 1u);  // once
  const std::string message = Fetch(notified[0]);
  ExpectLines(Dissect(message),
              {"Type: m-retrieve-conf", "Subject: Holiday picture", "From: bob@relay.test",
               "Content-Type: application/vnd.wap.multipart.related; type=application/smil",
               "Part: 1, content-type: application/smil", "Part: 2, content-type: text/plain",
               "Greetings from the sea", "Part: 3, content-type: image/jpeg",
               "Content-Location: sea.jpg", "Media type: image/jpeg (2052 bytes)"});
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("PLENKOIN/DECODE")));
}

// Lines of a mail that begin with a dot reach the phone as they were
// written: the SMTP client's transparency dots are not part of the text.
TEST_F(MmsComposeProcessTest, MailLinesBeginningWithADotKeepTheirText) {
  StartRelay();
  EXPECT_EQ(SendMail("dots", {"+4479@relay.test", "+4478.sms@relay.test"}), "{}");
  // The notification, once its segments are all there.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> pushed = PushedPdus("+4479");
        return !pushed.empty() && !TextField(pushed[0], 0x83).empty();
      },
      std::chrono::seconds(30)))
      << relay_->Output();
  const std::string message = Fetch(PushedPdus("+4479")[0]);
  ExpectLines(Dissect(message),
              {"Type: m-retrieve-conf", "Subject: Dots", "content-type: text/plain", "First line"});
  EXPECT_NE(message.find("First line\r\n.\r\n.x starts with a dot\r\nLast line"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("\n.."), std::string::npos) << message;
  // The same for the text message to a phone's SMS.
  std::vector<std::string> sms;
  ASSERT_TRUE(WaitFor([&] { return !(sms = Queued("+4478", false)).empty(); }));
  // (its lines joined by blanks)
  EXPECT_NE(sms[0].find("First line . .x starts with a dot Last line"), std::string::npos)
      << sms[0];
}

TEST_F(MmsComposeProcessTest, ReportsReachTheSendingPhone) {
  StartRelay();
  // Another relay reports delivery and reading of a message the phone sent.
  EXPECT_EQ(SendMail("delivery-report", {"+4479@relay.test"}), "{}");
  EXPECT_EQ(SendMail("read-report", {"+4479@relay.test"}), "{}");
  ASSERT_TRUE(WaitFor([&] { return PushedPdus("+4479").size() == 2; }, std::chrono::seconds(30)))
      << relay_->Output();
  const std::vector<std::string> pushed = PushedPdus("+4479");
  auto of_type = [&](char type) {
    return *std::find_if(pushed.begin(), pushed.end(),
                         [&](const std::string& p) { return p.size() > 1 && p[1] == type; });
  };
  ASSERT_EQ(std::count_if(pushed.begin(), pushed.end(),
                          [](const std::string& p) { return p.size() > 1 && p[1] == '\x86'; }),
            1);
  // The delivery report is pushed to the phone as it is.
  ExpectLines(Dissect(of_type('\x86')),
              {"Type: m-delivery-ind", "Message-Id: orig-42@other.example",
               "Status: Retrieved (0x81)", "To: bob@relay.test"});
  // The read report reaches a phone of MMS version 1.0 as a message of its
  // own: a notification, and the report fetched at its address.
  ASSERT_EQ(std::count_if(pushed.begin(), pushed.end(),
                          [](const std::string& p) { return p.size() > 1 && p[1] == '\x82'; }),
            1);
  ExpectLines(Dissect(Fetch(of_type('\x82'))),
              {"Type: m-retrieve-conf", "Subject: Read: ", "Part: 1, content-type: text/plain",
               "Message read:  "});
}

TEST_F(MmsComposeProcessTest, MailThatCannotBeComposedGoesOutOnceThenToTheErrorFolder) {
  // The outside mail server that takes the forward.
  const std::string stop_file = dir_.file("sink.stop");
  FILE* sink = ::popen(("python3 '" + std::string(GW_SMTP_SINK) + "' relayuser relaypass '" +
                        stop_file + "' " + std::to_string(FreePort()))
                           .c_str(),
                       "r");
  ASSERT_NE(sink, nullptr);
  char buf[65536];
  const std::string first = std::fgets(buf, sizeof buf, sink) ? buf : "";
  if (first.starts_with("skip=")) {
    ::pclose(sink);
    GTEST_SKIP() << "aiosmtpd is not installed";
  }
  ASSERT_TRUE(first.starts_with("port=")) << first;
  const std::string sink_port = first.substr(5, first.find_first_of("\r\n") - 5);
  StartRelay("RelayHost=127.0.0.1:" + sink_port +
             "\r\nRelayHostUsername=relayuser\r\nRelayHostPassword=relaypass\r\n");

  // More pictures than an MMS carries, to a phone, a phone's SMS, a mailbox
  // and an outside address.
  EXPECT_EQ(SendMail("many-parts", {"+4479@relay.test", "+4478.sms@relay.test", "carol@relay.test",
                                    "mum@far.example"}),
            "{}");
  ASSERT_TRUE(
      WaitFor([&] { return Files("PLENKOIN/ERROR", ".RFC") == 1; }, std::chrono::seconds(60)))
      << relay_->Output();
  // The forward has left for the outside server, and the sender, bob, has
  // the delivery status notification in his mailbox.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Files("PLENKOOUT", ".RFC") == 0 && Files("PLENKOIN", ".RFC") == 0 &&
               Files("USERS/bob/MMSQ", ".RFC") == 1;
      },
      std::chrono::seconds(40)))
      << relay_->Output();
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("USERS/bob/MMSQ"))) {
    const std::string report = ReadFile(e.path().string());
    EXPECT_NE(report.find("report-type=delivery-status"), std::string::npos);
    EXPECT_NE(report.find("more parts than a message for their phones can carry (127 at most)"),
              std::string::npos)
        << report;
  }
  WriteFile(stop_file, "");
  std::vector<std::string> forwarded;
  while (std::fgets(buf, sizeof buf, sink)) {
    if (std::string(buf).starts_with("mail=")) forwarded.push_back(buf);
  }
  ::pclose(sink);

  // Each step went out once; the mail waits in the error folder alone.
  EXPECT_EQ(Queued("+4478", false).size(), 1u);
  EXPECT_TRUE(Queued("+4479").empty());
  EXPECT_EQ(Files("USERS/carol/MMSQ", ".RFC"), 1u);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_NE(forwarded[0].find("\"to\": [\"mum@far.example\"]"), std::string::npos) << forwarded[0];
  EXPECT_EQ(Files("PLENKOIN", ".RFC"), 0u);
  EXPECT_EQ(Files("PLENKOIN", ".STA"), 0u);
  EXPECT_EQ(Files("PLENKOIN/ERROR", ".RFC"), 1u);
  const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
  // No try can make a message of it: it is given up at its first, saying why.
  EXPECT_NE(log.find(": no MMS after 1 attempts (the mail has more than 127 parts)"),
            std::string::npos)
      << log;
}

}  // namespace
