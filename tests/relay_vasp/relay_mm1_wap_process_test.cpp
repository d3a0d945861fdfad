// The relay program started as a real process, its outbound queue sending a
// message over an MM1 route through a WAP gateway: one (wap_redirect_loop.py)
// that never lets a WSP session open, as it answers every Connect with a
// Redirect back to itself, and an HTTP proxy (eaif_peer.py, which answers
// with an m-send-conf) in place of a WAP gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/profile.h"
#include "tests/relay_vasp/relay_vasp_peers.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::ReadFile;
using testing_support::WaitFor;

class RelayMm1WapProcessTest : public relay_vasp_test::RelayAgainstPeerTest {
 protected:
  RelayMm1WapProcessTest() : RelayAgainstPeerTest(GW_WAP_REDIRECT_LOOP, "wap") {}
  void SetUp() override {
    StartRelay("MM1", "mm1wap", "/mms", {"+4470321"}, "rmm1w" + std::to_string(getpid()) + "_",
               "WAPGatewayIP=127.0.0.1:" + std::to_string(peer_.port()) + "\r\n");
  }
  long RetryCount() {
    return platform::GetProfileInt(dir_.file("VASPQ/70321.INI"), "Routing", "RetryCount", 0);
  }
};

// A session that cannot be opened is a failed try like any other: the
// message stays queued with its recipient and its tries are counted, so the
// queue waits between them and gives up in the end.
TEST_F(RelayMm1WapProcessTest, GatewayThatNeverOpensASessionCountsATry) {
  EXPECT_TRUE(WaitFor([&] { return RetryCount() >= 1; }, std::chrono::seconds(60)))
      << peer_.Log() << ReadFile(dir_.file("PLENKODEBUG.LOG"));
  EXPECT_NE(ReadFile(dir_.file("PLENKODEBUG.LOG"))
                .find("mm1 - unable to connect to WAP Gateway 127.0.0.1:" +
                      std::to_string(peer_.port())),
            std::string::npos);
  EXPECT_EQ(::access(dir_.file("VASPQ/70321.MMS").c_str(), F_OK), 0);
  EXPECT_EQ(platform::GetProfileString(dir_.file("VASPQ/70321.INI"), "Recipients", "Recip1", ""),
            "+4470321/TYPE=VASP:mm1wap");
  // The relay followed the redirects (five), then stopped trying.
  const std::string log = peer_.Log();
  size_t connects = 0;
  for (size_t at = log.find("connect "); at != std::string::npos; at = log.find("connect ", at + 1))
    ++connects;
  EXPECT_GE(connects, 5u) << log;
}

class RelayMm1ProxyProcessTest : public relay_vasp_test::RelayAgainstPeerTest {
 protected:
  RelayMm1ProxyProcessTest() : RelayAgainstPeerTest(GW_EAIF_PEER, "proxy") {}
  void SetUp() override {
    relay_env_ = {{"LD_PRELOAD", GW_CLOSE_CHECKER}, {"GW_CLOSE_LOG", dir_.file("close.log")}};
    StartRelay("MM1", "mm1proxy", "/mms", {"+4470322"}, "rmm1p" + std::to_string(getpid()) + "_",
               "WAPGatewayIP=http://127.0.0.1:" + std::to_string(peer_.port()) + "\r\n");
  }
};

// Through an HTTP proxy the session's connection is closed once, by the
// library's disconnect: the relay does not close the number again, which
// in a program of many threads may by then be another thread's file or
// connection.
TEST_F(RelayMm1ProxyProcessTest, ProxyConnectionIsClosedOnce) {
  ASSERT_TRUE(WaitFor([&] { return ::access(dir_.file("VASPQ/70322.MMS").c_str(), F_OK) != 0; },
                      std::chrono::seconds(60)))
      << peer_.Log() << ReadFile(dir_.file("PLENKODEBUG.LOG"));
  EXPECT_NE(peer_.Log().find("http://127.0.0.1:" + std::to_string(peer_.port()) +
                             "/mms 80 +4470322/TYPE=PLMN"),
            std::string::npos)
      << peer_.Log();
  EXPECT_EQ(ReadFile(dir_.file("close.log")), "");
}

}  // namespace
