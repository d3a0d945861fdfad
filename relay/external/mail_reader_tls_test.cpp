// The relay's mail readers over TLS, against a server on Python's ssl
// (tests/peers/tls_line_peer.py): a server that stops inside a TLS record
// holds a reader no longer than the reader's own time-out, and a stop ends
// the wait; a reply that comes in several records is read whole.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/http_test_support.h"
#include "core/net_connection.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "relay/external/smtp_out.h"
#include "relay/external/smtp_server.h"

namespace gw {
namespace {

using Reader = std::function<bool(Connection&, std::string&, int, const std::atomic<bool>*)>;

class MailReaderTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { static testing::SslEnvironment ssl; }
  void SetUp() override {
    ASSERT_TRUE(Gateway().ssl_available) << "libkemblat.so must be built beside the tests";
    cert_ = testing::MakeCertificate(dir_);
    ASSERT_FALSE(cert_.first.empty()) << "openssl could not make a certificate";
    peer_ = std::make_unique<testing::PeerProcess>("python3 " + testing::PeerScriptDir() +
                                                       "/tls_line_peer.py " + cert_.first + " " +
                                                       cert_.second,
                                                   dir_.file("peer.out"));
    ASSERT_TRUE(testing::WaitUntil([&] { return port() != 0 || !peer_->running(); }));
    ASSERT_NE(port(), 0) << "tls_line_peer.py did not start: " << peer_->output();
  }

  uint16_t port() const {
    const std::string out = peer_->output();
    const size_t at = out.find("port=");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(out.c_str() + at + 5));
  }

  // How many times the peer has sent its part of a record.
  size_t SentHalf() const {
    const std::string out = peer_->output();
    size_t n = 0;
    for (size_t at = out.find("sent half"); at != std::string::npos;
         at = out.find("sent half", at + 1)) {
      ++n;
    }
    return n;
  }

  // A TLS connection to the peer that asked it for what (a line).
  std::optional<Connection> Connect(const std::string& what) {
    auto socket = platform::ConnectTcp("127.0.0.1", port(), 10000);
    if (!socket) return std::nullopt;
    Connection connection(std::move(*socket), Gateway().ssl);
    std::string message;
    if (!connection.StartClientSsl(message) || !connection.Send(what + "\r\n")) {
      ADD_FAILURE() << "no TLS session: " << message;
      return std::nullopt;
    }
    return connection;
  }

  platform::TempDir dir_;
  std::pair<std::string, std::string> cert_;
  std::unique_ptr<testing::PeerProcess> peer_;
};

TEST_F(MailReaderTlsTest, PeerStoppingInsideARecordHoldsAReaderNoLongerThanItsTimeOrAStop) {
  const struct {
    const char* name;
    Reader read;
  } readers[] = {
      {"WaitForResponseSMTP",
       [](Connection& c, std::string& text, int seconds, const std::atomic<bool>* stop) {
         return WaitForResponseSMTP(c, text, seconds, stop);
       }},
      {"WaitForResponsePOP3",
       [](Connection& c, std::string& text, int seconds, const std::atomic<bool>* stop) {
         return WaitForResponsePOP3(c, text, seconds, stop);
       }},
      {"WaitForResponseMultiLinePOP3",
       [](Connection& c, std::string& text, int seconds, const std::atomic<bool>* stop) {
         return WaitForResponseMultiLinePOP3(c, text, seconds, true, stop);
       }},
  };
  const struct {
    const char* what;  // what the peer sends
    int seconds;       // the reader's time-out without data
    bool stopped;      // the stop flag is set once the peer's bytes are in
    bool ok;
  } cases[] = {
      {"half", 1, false, false},
      {"half", 600, true, false},
      {"whole", 600, false, true},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << reader.name << " " << c.what << " " << c.seconds);
      const size_t sent_half = SentHalf();
      std::optional<Connection> connection = Connect(c.what);
      ASSERT_TRUE(connection.has_value());
      std::atomic<bool> stop{false};
      std::atomic<bool> done{false};
      bool ok = !c.ok;
      std::string text;
      std::thread read([&] {
        ok = reader.read(*connection, text, c.seconds, &stop);
        done = true;
      });
      if (c.stopped) {
        // Once the peer has sent its part of a record, the reader waits for
        // the rest (or is about to).
        EXPECT_TRUE(testing::WaitUntil([&] { return SentHalf() > sent_half; }));
        stop = true;
      }
      // Far below the 120 seconds a receive used to wait by itself, far
      // above the reader's own second on a loaded machine.
      const bool ended = testing::WaitUntil([&] { return done.load(); }, 60000);
      if (!ended) ::shutdown(connection->fd(), SHUT_RDWR);
      read.join();
      EXPECT_TRUE(ended) << "the reader was held";
      EXPECT_EQ(ok, c.ok) << text;
      if (c.ok) {
        EXPECT_EQ(text.substr(0, 6), "250 ok");
      }
    }
  }
}

}  // namespace
}  // namespace gw
