// Connecting a caller's socket: the host text, a dotted address, a name, and
// failures.
#include "core/connect_to_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

TEST(ConnectToHost, HostTextIsCutAtATrailingHashNumber) {
  EXPECT_EQ(ConnectHostName("10.0.0.5#12"), "10.0.0.5");
  EXPECT_EQ(ConnectHostName("10.0.0.5#12a"), "10.0.0.5#12a");
  EXPECT_EQ(ConnectHostName("smsc#"), "smsc");
  EXPECT_EQ(ConnectHostName("a#1#2"), "a#1#2");  // the first '#' decides
  EXPECT_EQ(ConnectHostName(std::string(300, 'h')).size(), kConnectHostMax);
}

TEST(ConnectToHost, ConnectsByAddressAndNameAndFailsCleanly) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(listener);
  const int port = listener->port();
  for (const char* host : {"127.0.0.1", "127.0.0.1#3", "localhost"}) {
    SCOPED_TRACE(host);
    platform::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(ConnectToHost(s.fd(), host, port), 0);
    EXPECT_TRUE(platform::HasPeer(s.fd()));
    auto accepted = listener->Accept(5000);
    EXPECT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
  }
  listener->Close();
  // Nothing listening, a name that does not resolve, a port out of range.
  for (const char* host : {"127.0.0.1", "no-such-host.invalid", "10.0.0.5#12a"}) {
    platform::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(ConnectToHost(s.fd(), host, port), 1) << host;
  }
  platform::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(ConnectToHost(s.fd(), "127.0.0.1", 70000), 1);
}

}  // namespace
}  // namespace gw
