#include "relay/external/smtp_out.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/http_server.h"
#include "core/retry.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mail_test_support.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// An SMTP server on 127.0.0.1 that answers from a table and records every
// command and every message. Replies not in the table are positive.
using Replies = std::map<std::string, std::string>;

class SmtpPeer {
 public:
  explicit SmtpPeer(Replies replies = Replies()) : replies_(std::move(replies)) {
    listener_ = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    thread_ = std::thread([this] { Serve(); });
  }
  ~SmtpPeer() {
    listener_->Close();
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }
  // The commands of each connection, in order.
  std::vector<std::vector<std::string>> sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  void Serve() {
    for (;;) {
      platform::TcpListener::AcceptResult r = listener_->Accept(platform::kWaitForever);
      if (r.status == platform::TcpListener::AcceptStatus::kClosed) return;
      if (r.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
      Converse(r.socket.fd());
    }
  }
  // Reads up to and including the next line end (or the data's end marker).
  bool ReadUntil(int fd, std::string& buffer, std::string_view end, std::string& out) {
    for (;;) {
      const size_t at = buffer.find(end);
      if (at != std::string::npos) {
        out = buffer.substr(0, at);
        buffer.erase(0, at + end.size());
        return true;
      }
      char chunk[4096];
      const long n = platform::Receive(fd, chunk, sizeof chunk, 10000);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string ReplyTo(const std::string& command) {
    for (const auto& [prefix, reply] : replies_) {
      if (command.rfind(prefix, 0) == 0) return reply;
    }
    if (command.rfind("DATA", 0) == 0) return "354 go ahead";
    if (command.rfind("QUIT", 0) == 0) return "221 bye";
    if (command.rfind("EHLO", 0) == 0) return "250-peer\r\n250 AUTH LOGIN";
    if (command.rfind("AUTH", 0) == 0) return "334 VXNlcm5hbWU6";
    return "250 fine";
  }
  void Converse(int fd) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = sessions_.size();
      sessions_.emplace_back();
    }
    std::string buffer;
    platform::SendAll(fd, "220 peer ready\r\n", 5000);
    std::string line;
    while (ReadUntil(fd, buffer, "\r\n", line)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_[index].push_back(line);
      }
      std::string reply = ReplyTo(line);
      platform::SendAll(fd, reply + "\r\n", 5000);
      if (line == "DATA" && reply[0] == '3') {
        std::string data;
        if (!ReadUntil(fd, buffer, "\r\n.\r\n", data)) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back(data);
        }
        reply = ReplyTo("<end of data>");
        platform::SendAll(fd, reply + "\r\n", 5000);
      }
      if (line == "QUIT") break;
    }
  }

  std::map<std::string, std::string> replies_;
  std::optional<platform::TcpListener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> sessions_;
  std::vector<std::string> messages_;
};

constexpr const char* kMail =
    "X-PLENKOSMTP-RCPT-TO: a@x.example\r\n"
    "X-PLENKOSMTP-RCPT-TO: b@x.example\r\n"
    "From: Alice <alice@relay.test>\r\n"
    "To: other@y.example\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    ".leading dot\r\nbody\r\n";

class SmtpOutTest : public testing_support::RelayMailTest {
 protected:
  void SetUp() override {
    RelayMailTest::SetUp();
    out_ = Path("PLENKOOUT/");
    platform::EnsureDirectory(out_);
    std::array<unsigned char, RELAY_USER_RECORD_SIZE + 64> r{};
    accounts::SetTextField(r.data(), accounts::relay_user::kPhoneNumber, "+4912345");
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
    ASSERT_NE(PlenkoAddAlias("alice", "+4912345"), 0);
    testing_support::AddMailAccount("bob", "", true);
  }
  void UseRelayHost(uint16_t port, const std::string& extra = "") {
    ResetRelayTextCacheForTesting();
    SetIni("",
           "[PLENKO]\r\nHostName=mms.relay.test\r\nDomainName=relay.test\r\nRelayHost=127.0.0.1:" +
               std::to_string(port) + "\r\n" + extra);
  }
  void Pass() {
    SmtpOutOptions options;
    options.directory = out_;
    ProcessMailOutQueue(options);
  }
  // The route that takes the reports of the VASP account acme, as the
  // routing table of the settings extra names it.
  static constexpr const char* kAcmeReportRoute =
      "[Outbound MMS Routing]\r\nacmereports=VASP:acme\r\n";
  void UseRelayHostWithAcmeReportRoute(uint16_t port) {
    UseRelayHost(port, kAcmeReportRoute);
    ASSERT_TRUE(platform::EnsureDirectory(Path("VASPOUT/acmereports")));
    WriteFile(Path("VASPOUT/acmereports/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
    Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
    ResetRoutingTableCache();
  }
  void TearDown() override {
    Relay().ini_path.clear();
    ResetRoutingTableCache();
    RelayMailTest::TearDown();
  }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(Path("PLENKOIN/"), "*.RFC")) {
      out.push_back(ReadFile(Path("PLENKOIN/" + e.name)));
    }
    return out;
  }
  std::string out_;
};

TEST_F(SmtpOutTest, DeliversEachRecipientAndDropsRefusedOnes) {
  SmtpPeer peer(Replies{{"RCPT TO:<b@", "550 no such user"}});
  UseRelayHost(peer.port());
  WriteFile(out_ + "00000001.RFC", kMail);
  Pass();

  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0],
            (std::vector<std::string>{"HELO mms.relay.test", "MAIL FROM:<alice@relay.test>",
                                      "RCPT TO:<a@x.example>", "DATA", "QUIT"}));
  EXPECT_EQ(sessions[1].back(), "RCPT TO:<b@x.example>");
  // The envelope lines stay at home; the leading dot is doubled on the wire.
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.messages()[0],
            "From: Alice <alice@relay.test>\r\nTo: other@y.example\r\nSubject: Hello\r\n\r\n"
            "..leading dot\r\nbody\r\n");
  EXPECT_FALSE(Exists(out_ + "00000001.RFC"));
  EXPECT_FALSE(Exists(out_ + "00000001.INI"));

  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "X-PLENKO-RCPT-TO: +4912345\r\nTo: alice@relay.test\r\n"
            "From: MMS Delivery Notification <MMS.Delivery@relay.test>\r\n"
            "Subject: ERROR: Hello\r\n\r\n"
            "An ERROR occurred routing your message to an e-mail recipient.  The MMS message "
            "that you sent to \"b@x.example\" with subject \"Hello\" was NOT delivered.\r\n");
}

TEST_F(SmtpOutTest, NamedEnvelopeSenderIsTheReturnPath) {
  // A delivery status notification goes out with the null sender, and a
  // refusal of it is told to nobody, though its From: names a relay user.
  SmtpPeer peer(Replies{{"RCPT TO:<b@", "550 no such user"}});
  UseRelayHost(peer.port());
  std::string mail = kMail;
  mail.insert(mail.find("From:"), "X-PLENKOSMTP-MAIL-FROM: <>\r\n");
  WriteFile(out_ + "00000005.RFC", mail);
  Pass();
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0][1], "MAIL FROM:<>");
  EXPECT_EQ(sessions[1][1], "MAIL FROM:<>");
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_TRUE(peer.messages()[0].starts_with("From: Alice <alice@relay.test>\r\n"))
      << peer.messages()[0];
  EXPECT_TRUE(Notices().empty());
}

// A VASP's message without a sender address carries the account as its
// sender ("VASP:acme@relay.test"), which is no mailbox: the mail goes out
// with the null return path. A recipient that refuses it for good is told
// to the sender the file names by a delivery report: a VASP account that
// asked for one through the route that takes its reports, one that did not
// ask not at all; a relay user is told by the error mail alone.
TEST_F(SmtpOutTest, RefusalIsToldToTheSenderTheFileNames) {
  struct Case {
    const char* report_to;
    const char* extra;  // more header lines
    const char* from;
    const char* mail_from;
    const char* told;  // the start of the one file in PLENKOIN; nullptr: none
  } cases[] = {
      {"VASP:acme", "X-Mms-Delivery-Report: Yes\r\n", "VASP:acme@relay.test", "MAIL FROM:<>",
       "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
       "X-PLENKO-RCPT-TO: VASP:acme/TYPE=VASP:acmereports\r\nTo: VASP:acme@relay.test\r\n"
       "X-Mms-Message-ID: \"20261215/22/0000ABCD@mms.relay.test\"\r\n"
       "X-Mms-Status: Rejected\r\nX-Mms-MM-Status-Code: Rejected\r\n"
       "X-Mms-Status-Text: 550 5.1.1 no such user here\r\n"},
      {"VASP:acme", "", "VASP:acme@relay.test", "MAIL FROM:<>", nullptr},
      {"+4912345", "", "+4912345@relay.test", "MAIL FROM:<+4912345@relay.test>",
       "X-PLENKO-RCPT-TO: +4912345\r\nTo: +4912345@relay.test\r\n"
       "From: MMS Delivery Notification"},
      // A VASP's message with a sender address of its own: the VASP's
      // report route, naming that address.
      {"+447700966666", "X-PLENKO-Report-Submitter: VASP:acme\r\nX-Mms-Delivery-Report: Yes\r\n",
       "+447700966666@relay.test", "MAIL FROM:<+447700966666@relay.test>",
       "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
       "X-PLENKO-RCPT-TO: +447700966666/TYPE=VASP:acmereports\r\n"
       "To: +447700966666@relay.test\r\n"},
      {"+447700966666", "X-PLENKO-Report-Submitter: VASP:acme\r\n", "+447700966666@relay.test",
       "MAIL FROM:<+447700966666@relay.test>", nullptr},
  };
  SmtpPeer peer(Replies{{"RCPT TO:<b@", "550 5.1.1 no such user here"}});
  ASSERT_NO_FATAL_FAILURE(UseRelayHostWithAcmeReportRoute(peer.port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.report_to) + " " + c.extra);
    std::filesystem::remove_all(Path("PLENKOIN"));
    const size_t before = peer.sessions().size();
    WriteFile(out_ + "00000006.RFC",
              "X-PLENKO-Report-To: " + std::string(c.report_to) + "\r\n" + c.extra +
                  "From: " + c.from +
                  "\r\nTo: a@x.example,\r\n b@x.example\r\n"
                  "Message-ID: <20261215/22/0000ABCD@mms.relay.test>\r\nSubject: "
                  "Hello\r\n\r\nhi\r\n");
    Pass();
    const auto sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), before + 2);
    EXPECT_EQ(sessions[before][1], c.mail_from);
    EXPECT_EQ(sessions[before + 1][1], c.mail_from);
    ASSERT_EQ(peer.messages().size(), before / 2 + 1);
    EXPECT_EQ(peer.messages().back().find("X-PLENKO"), std::string::npos) << peer.messages().back();
    EXPECT_FALSE(Exists(out_ + "00000006.RFC"));
    const auto told = Notices();
    if (!c.told) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(c.told)) << told[0];
    EXPECT_NE(told[0].find("b@x.example"), std::string::npos) << told[0];
  }
}

TEST(SmtpOutReturnPath, MailboxesAMailHostTakes) {
  for (const char* address :
       {"joe@example.com", "j.o+e_1@mail-1.example", "\"VASP:acme\"@relay.test",
        "\"a\\\" b\"@x.example", "joe@[127.0.0.1]", "+4912345@relay.test", "x@localhost"}) {
    EXPECT_TRUE(IsSmtpMailbox(address)) << address;
  }
  for (const char* address :
       {"", "@relay.test", "VASP:acme@relay.test", "joe", "joe@", ".joe@x.example",
        "jo..e@x.example", "joe.@x.example", "jo e@x.example", "joe@-x.example", "joe@x..example",
        "joe@x.example.", "j\xC3\xB6" "e@x.example", "joe@x_y.example", "\"open@x.example",
        "@a.example:joe@x.example", "joe@[]"}) {
    EXPECT_FALSE(IsSmtpMailbox(address)) << address;
  }
}

TEST_F(SmtpOutTest, TemporaryFailuresWaitTheirTurn) {
  SmtpPeer peer(Replies{{"RCPT TO:", "451 try later"}});
  UseRelayHost(peer.port());
  WriteFile(out_ + "00000002.RFC", kMail);
  Pass();
  const std::string ini = out_ + "00000002.INI";
  EXPECT_TRUE(Exists(out_ + "00000002.RFC"));
  EXPECT_EQ(platform::GetProfileInt(ini, "Routing", "RetryCount", 0), 1);
  const std::string last = platform::GetProfileString(ini, "Routing", "LastRetryTime", "");
  EXPECT_EQ(last.size(), 14u);
  EXPECT_EQ(platform::GetProfileString(ini, "Routing", "FirstAttemptTime", ""), last);
  EXPECT_EQ(platform::GetProfileKeys(ini, "Recipients"),
            (std::vector<std::string>{"Recip1", "Recip2"}));
  // Within the pause the next pass leaves the file alone.
  Pass();
  EXPECT_EQ(peer.sessions().size(), 2u);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(SmtpOutTest, ExpiredFilesDropFailingRecipients) {
  // An expired mail tells a relay user of each recipient dropped, and the
  // sender the file names by a delivery report only when it asked for one
  // (a VASP account through the route that takes its reports).
  struct Case {
    const char* from;
    const char* extra;  // more header lines
    size_t notices;
  } cases[] = {{"alice@relay.test", "", 2},
               {"stranger@else.example", "", 0},
               {"VASP:acme@relay.test", "X-PLENKO-Report-To: VASP:acme\r\n", 0},
               {"VASP:acme@relay.test",
                "X-PLENKO-Report-To: VASP:acme\r\nX-Mms-Delivery-Report: Yes\r\n", 2}};
  SmtpPeer peer(Replies{{"RCPT TO:", "451 try later"}});
  ASSERT_NO_FATAL_FAILURE(UseRelayHostWithAcmeReportRoute(peer.port()));
  const platform::SystemTime now = platform::Now();
  for (const Case& c : cases) {
    std::filesystem::remove_all(Path("PLENKOIN"));
    std::string mail = kMail;
    mail.replace(mail.find("Alice <alice@relay.test>"), 24, c.from);
    mail.insert(mail.find("Subject:"), c.extra);
    WriteFile(out_ + "00000003.RFC", mail);
    const std::string ini = out_ + "00000003.INI";
    WriteFile(ini,
              "[Recipients]\r\nRecip1=a@x.example\r\nRecip2=b@x.example\r\n[Routing]\r\n"
              "RetryCount=11\r\nLastRetryTime=" +
                  FormatLocalTimestamp(platform::ToLocalTime(now - std::chrono::minutes(20))) +
                  "\r\nFirstAttemptTime=" +
                  FormatLocalTimestamp(platform::ToLocalTime(now - std::chrono::hours(25))) +
                  "\r\n");
    Pass();
    EXPECT_FALSE(Exists(out_ + "00000003.RFC")) << c.from;
    EXPECT_FALSE(Exists(ini)) << c.from;
    EXPECT_EQ(Notices().size(), c.notices) << c.from;
  }
}

TEST_F(SmtpOutTest, LoginAtTheRelayHostButNotAtTheOwnServer) {
  SmtpPeer relay_host;
  UseRelayHost(relay_host.port(), "RelayHostUsername=user\r\nRelayHostPassword=pass\r\n");
  WriteFile(out_ + "00000004.RFC", "To: someone@x.example\r\nFrom: a@b.example\r\n\r\nhi\r\n");
  Pass();
  ASSERT_EQ(relay_host.sessions().size(), 1u);
  const std::vector<std::string> s = relay_host.sessions()[0];
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(s[0], "EHLO mms.relay.test");
  EXPECT_EQ(s[1], "AUTH LOGIN");
  EXPECT_EQ(s[2], EncodeBase64String("user"));
  EXPECT_EQ(s[3], EncodeBase64String("pass"));
  EXPECT_EQ(s[4], "MAIL FROM:<a@b.example>");

  // A gateway account at the relay's domain goes to the relay's own server.
  SmtpPeer own_server;
  UseRelayHost(1,
               "RelayHostUsername=user\r\nSMTPPort=" + std::to_string(own_server.port()) + "\r\n");
  WriteFile(out_ + "00000005.RFC", "To: Bob <bob@relay.test>\r\nFrom: a@b.example\r\n\r\nhi\r\n");
  Pass();
  ASSERT_EQ(own_server.sessions().size(), 1u);
  EXPECT_EQ(own_server.sessions()[0][0], "HELO mms.relay.test");
  EXPECT_EQ(own_server.sessions()[0][2], "RCPT TO:<bob@relay.test>");
  EXPECT_FALSE(Exists(out_ + "00000005.RFC"));
}

TEST_F(SmtpOutTest, EnvelopeRecipientsFromTheHeader) {
  struct Case {
    std::string header;
    std::vector<std::string> recipients;
  } cases[] = {
      {"X-PLENKOSMTP-RCPT-TO:   one@x \r\nTo: two@x\r\n", {"one@x"}},
      {"To: A <a@x>,\r\n B <b@x>,\r\n\tc@x\r\nCc: d@x\r\nBcc: e@x\r\nSubject: s\r\n",
       {"a@x", "b@x", "c@x", "d@x", "e@x"}},
      // A folded line counts only after a value that ended with a comma.
      {"To: a@x\r\n b@x\r\n", {"a@x"}},
      {"Subject: none\r\n", {}},
  };
  for (const Case& c : cases) {
    const std::string path = out_ + "R.RFC";
    WriteFile(path, c.header + "\r\nTo: body@x\r\n");
    std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadEnvelopeRecipients(f->fd()), c.recipients) << c.header;
  }
  // A mail without any recipient is removed with its companion.
  WriteFile(out_ + "00000006.RFC", "Subject: none\r\n\r\nbody\r\n");
  Pass();
  EXPECT_FALSE(Exists(out_ + "00000006.RFC"));
  EXPECT_FALSE(Exists(out_ + "00000006.INI"));
}

// A name server on 127.0.0.1 that answers every MX query with one exchanger
// ("localhost"), or with an authoritative "no such domain".
class FakeNameServer {
 public:
  explicit FakeNameServer(bool name_error) : name_error_(name_error) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(::testing_support::FreePort());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      if (platform::WaitReadable(fd_, 50) != platform::WaitResult::kReady) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++queries_;
      std::vector<uint8_t> r(q, q + n);
      r[2] = name_error_ ? 0x84 : 0x81;  // response (authoritative), recursion desired
      r[3] = name_error_ ? 0x03 : 0x80;  // name error / recursion available
      if (!name_error_) {
        r[7] = 1;  // one answer
        const uint8_t answer[] = {0xC0, 0x0C, 0,   15,  0,   1,   0,   0,   0,   60,  0,   13, 0,
                                  10,   9,    'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0};
        r.insert(r.end(), std::begin(answer), std::end(answer));
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  bool name_error_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST_F(SmtpOutTest, WithoutRelayHostTheDomainsExchangersAreAsked) {
  // An exchanger named by the domain's MX record, and the domain's own
  // address when the name server says the domain has no records.
  for (const bool name_error : {false, true}) {
    SmtpPeer peer;
    FakeNameServer dns(name_error);
    ResetRelayTextCacheForTesting();
    SetIni("", "[PLENKO]\r\nHostName=mms.relay.test\r\n");
    const std::string domain = name_error ? "127.0.0.1" : "mx.example";
    WriteFile(out_ + "00000007.RFC",
              "To: someone@" + domain + "\r\nFrom: a@b.example\r\n\r\nhi\r\n");
    SmtpOutOptions options;
    options.directory = out_;
    options.dns_servers = {"127.0.0.1"};
    options.dns_port = dns.port();
    options.mx_port = peer.port();
    ProcessMailOutQueue(options);
    EXPECT_GE(dns.queries(), 1);
    ASSERT_EQ(peer.sessions().size(), 1u) << name_error;
    EXPECT_EQ(peer.sessions()[0][0], "HELO mms.relay.test");
    EXPECT_EQ(peer.sessions()[0][2], "RCPT TO:<someone@" + domain + ">");
    EXPECT_FALSE(Exists(out_ + "00000007.RFC"));
  }
}

TEST(SmtpOutData, EncodedText) {
  struct Case {
    std::string text;
    bool drop;
    std::string data;
  } cases[] = {
      // A lone "." line cannot end the data early; commands stay text.
      {"Subject: s\r\n\r\nline\r\n.\r\nQUIT\r\n", true, "Subject: s\r\n\r\nline\r\n..\r\nQUIT\r\n"},
      // Bare LF and lone CR become CR LF, so "\n.\n" cannot end it either.
      {"S: s\n\nx\n.\ny\r.\rz", true, "S: s\r\n\r\nx\r\n..\r\ny\r\n..\r\nz"},
      // Envelope lines and Bcc, folded lines included, stay at home.
      {"X-PLENKOSMTP-RCPT-TO: a@x\r\nx-plenko-mm4-route-info: h,s\r\nBcc: b@x,\r\n c@x\r\n"
       "To: d@x,\r\n e@x\r\n\r\nBcc: body\r\n",
       true, "To: d@x,\r\n e@x\r\n\r\nBcc: body\r\n"},
      {"Bcc: b@x\r\n\r\n.", false, "Bcc: b@x\r\n\r\n.."},
      // A header line longer than the decision window is decided by its start.
      {"Subject: " + std::string(100, 's') + "\r\n.h", true,
       "Subject: " + std::string(100, 's') + "\r\n..h"},
      {"Bcc: " + std::string(100, 'b') + "\r\nTo: t", true, "To: t"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SmtpDataText(c.text, c.drop), c.data) << c.text;
    // Fed one byte at a time, the result is the same.
    SmtpDataEncoder encoder(c.drop);
    std::string out;
    for (char ch : c.text) encoder.Feed(std::string_view(&ch, 1), out);
    encoder.Finish(out);
    EXPECT_EQ(out, c.data) << c.text;
  }
}

TEST(SmtpOutReplies, DecisionOfAReply) {
  struct Case {
    std::string text;
    std::optional<bool> decision;
  } cases[] = {
      {"250-first\r\n", std::nullopt},
      {"250-first\r\n250 second\r\n", true},
      {"354 go ahead\r\n", true},
      {"421 closing\r\n", false},
      {"550 no\n", false},
      {"250 no line end yet", std::nullopt},
      {"25 short\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SmtpReplyDecision(c.text), c.decision) << c.text;
}

TEST(SmtpOutRetry, Gate) {
  const platform::SystemTime now = platform::Now();
  auto at = [&](std::chrono::minutes ago) {
    return FormatLocalTimestamp(platform::ToLocalTime(now - ago));
  };
  using std::chrono::minutes;
  struct Case {
    long count;
    std::string last;
    std::string first;
    bool try_now;
    bool expired;
  } cases[] = {
      {0, "", "", true, false},
      {3, at(minutes(2)), at(minutes(2)), false, false},
      {3, at(minutes(5)), at(minutes(5)), true, false},
      {40, at(minutes(14)), at(minutes(600)), false, false},
      {11, at(minutes(20)), at(minutes(25 * 60)), true, true},
      {10, at(minutes(20)), at(minutes(25 * 60)), true, false},
      {11, at(minutes(20)), "garbage", true, false},
  };
  for (const Case& c : cases) {
    const RetryDecision d = CheckRetryGate(c.count, c.last, c.first, now);
    EXPECT_EQ(d.try_now, c.try_now) << c.count << " " << c.last;
    EXPECT_EQ(d.expired, c.expired) << c.count << " " << c.first;
  }
}

}  // namespace
}  // namespace gw
