// The relay's SMTP and POP3 servers against Python's smtplib and poplib
// (mail_peers.py): a multipart mail with dot-led lines and a binary
// attachment goes in by SMTP with AUTH LOGIN, through the inbound mail worker
// into the gateway account's mailbox, and comes out by POP3 unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "core/gateway_state.h"
#include "core/spool_test_support.h"
#include "core/thread_frame.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/external/mail_in.h"
#include "relay/external/mail_test_support.h"
#include "relay/external/pop3_server.h"
#include "relay/external/smtp_out.h"
#include "relay/external/smtp_server.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

// Runs the client script; its "key=value" lines.
std::map<std::string, std::string> RunPeer(const std::string& command, uint16_t port) {
  std::map<std::string, std::string> out;
  const std::string line = std::string("python3 '") + GW_MAIL_PEERS + "' " + command + " " +
                           std::to_string(port) + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      out["output"] += text + "\n";
    } else {
      out[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  ::pclose(p);
  return out;
}

class MailPeerTest : public testing_support::RelayMailTest {
 protected:
  void SetUp() override {
    RelayMailTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n");
    testing_support::AddMailAccount("bob", "Secret", true);
  }
  void TearDown() override {
    // Connection threads are detached: wait until they are all done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (DefaultRunningThreadCount().load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RelayMailTest::TearDown();
  }
};

// A server thread on a fresh 127.0.0.1 port, closed at the end.
struct Server {
  explicit Server(void (*serve)(platform::TcpListener&))
      : listener(platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort())),
        thread([this, serve] { serve(*listener); }) {}
  ~Server() {
    listener->Close();
    thread.join();
  }
  std::optional<platform::TcpListener> listener;
  std::thread thread;
};

TEST_F(MailPeerTest, MailTravelsFromSmtpClientToPop3Client) {
  {
    Server smtp(ServeSmtpConnections);
    const auto sent = RunPeer("send", smtp.listener->port());
    EXPECT_EQ(sent.count("refused") ? sent.at("refused") : "", "{}")
        << (sent.count("output") ? sent.at("output") : "");
    EXPECT_EQ(sent.count("ehlo") ? sent.at("ehlo") : "", "250");
  }
  ASSERT_EQ(platform::ListDirectory(Path("PLENKOIN/"), "*.RFC").size(), 1u);
  ProcessMailInQueue();
  EXPECT_TRUE(platform::ListDirectory(Path("PLENKOIN/"), "*.RFC").empty());
  ASSERT_EQ(platform::ListDirectory(Path("USERS/bob/MMSQ/"), "*.RFC").size(), 1u);

  {
    Server pop3(ServePop3Connections);
    const auto got = RunPeer("fetch", pop3.listener->port());
    const std::string output = got.count("output") ? got.at("output") : "";
    EXPECT_EQ(got.count("count") ? got.at("count") : "", "1") << output;
    EXPECT_EQ(got.count("subject") ? got.at("subject") : "", "'Peer test'") << output;
    EXPECT_EQ(got.count("text_ok") ? got.at("text_ok") : "", "True") << output;
    EXPECT_EQ(got.count("image_ok") ? got.at("image_ok") : "", "True") << output;
  }
  // Deleted at QUIT.
  EXPECT_TRUE(platform::ListDirectory(Path("USERS/bob/MMSQ/"), "*.RFC").empty());
}

TEST_F(MailPeerTest, SmtpClientDeliversToAnOutsideServer) {
  const std::string stop_file = Path("sink.stop");
  const std::string command = std::string("python3 '") + GW_SMTP_SINK + "' relayuser relaypass '" +
                              stop_file + "' " + std::to_string(::testing_support::FreePort());
  FILE* sink = ::popen(command.c_str(), "r");
  ASSERT_NE(sink, nullptr);
  char buf[65536];
  std::string first = std::fgets(buf, sizeof buf, sink) ? buf : "";
  if (first.starts_with("skip=")) {
    ::pclose(sink);
    GTEST_SKIP() << "aiosmtpd is not installed";
  }
  ASSERT_TRUE(first.starts_with("port=")) << first;
  const std::string port = first.substr(5, first.find_first_of("\r\n") - 5);
  SetIni("", "[PLENKO]\r\nHostName=mms.relay.test\r\nRelayHost=127.0.0.1:" + port +
                 "\r\nRelayHostUsername=relayuser\r\nRelayHostPassword=relaypass\r\n");
  // A queued mail as the relay writes it: plain text, envelope lines first.
  const std::string out = Path("PLENKOOUT/");
  platform::EnsureDirectory(out);
  testing_support::WriteFile(out + "00000001.RFC",
                             "X-PLENKOSMTP-RCPT-TO: a@x.example\r\n"
                             "X-PLENKOSMTP-RCPT-TO: b@x.example\r\n"
                             "From: Joe <joe@outside.example>\r\nSubject: via sink\r\n\r\n"
                             ".dotted\r\nlast");
  SmtpOutOptions options;
  ProcessMailOutQueue(options);
  testing_support::WriteFile(stop_file, "");
  std::vector<std::string> mails;
  while (std::fgets(buf, sizeof buf, sink)) {
    const std::string line = buf;
    if (line.starts_with("mail=")) mails.push_back(line);
  }
  ::pclose(sink);
  ASSERT_EQ(mails.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& m = mails[i];
    EXPECT_NE(m.find("\"from\": \"joe@outside.example\""), std::string::npos) << m;
    EXPECT_NE(m.find(std::string("\"to\": [\"") + (i == 0 ? "a" : "b") + "@x.example\"]"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("\"user\": \"relayuser\""), std::string::npos) << m;
    EXPECT_NE(m.find("\\r\\n\\r\\n.dotted\\r\\nlast"), std::string::npos) << m;
  }
  EXPECT_FALSE(testing_support::Exists(out + "00000001.RFC"));
}

// The first line a server sends on a new connection; empty while none
// answers.
std::string Greeting(uint16_t port) {
  std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 1000);
  if (!s) return {};
  char buf[256];
  const long n = platform::Receive(s->fd(), buf, sizeof buf, 5000);
  platform::SendAll(s->fd(), "QUIT\r\n", 1000);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(MailPeerTest, ListenersServeTheirPortsUntilTheRelayStops) {
  const uint16_t smtp_port = ::testing_support::FreePort();
  const uint16_t pop3_port = ::testing_support::FreePort();
  SetIni("", "[PLENKO]\r\nHostName=mms.relay.test\r\nSMTPPort=" + std::to_string(smtp_port) +
                 "\r\nPOP3Port=" + std::to_string(pop3_port) + "\r\n");
  std::thread smtp(ThreadListenSMTPIn);
  std::thread pop3(ThreadListenPOP3In);
  std::string smtp_greeting;
  std::string pop3_greeting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((smtp_greeting.empty() || pop3_greeting.empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    if (smtp_greeting.empty()) smtp_greeting = Greeting(smtp_port);
    if (pop3_greeting.empty()) pop3_greeting = Greeting(pop3_port);
    if (smtp_greeting.empty() || pop3_greeting.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(smtp_greeting, "220 SMTP Ready\r\n");
  EXPECT_TRUE(pop3_greeting.starts_with("+OK POP3 Server Ready <")) << pop3_greeting;
  // Shutdown as the relay's main does it: the stop flag, then the mail
  // threads' listeners are shut down, which wakes both. A listener that saw
  // the flag first is out of reach already.
  RequestRelayStop();
  Relay().smtp_listener.Close();
  Relay().pop3_listener.Close();
  smtp.join();
  pop3.join();
  Relay().stop.store(false);
  Gateway().stop.store(false);
}

}  // namespace
}  // namespace gw
