// The relay program started as a real process, its outbound queue against an
// EAIF peer on Python's http.server (eaif_peer.py) that answers every post
// with HTTP 200 and an m-send-conf: a refusal in the m-send-conf is a failure
// of the queue entry, not a delivery. The sender's reports go out by mail to
// the outside mail host smtp_recorder.py (the relay's RelayHost).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/relay_vasp/relay_vasp_peers.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RelayVaspProcessTest : public relay_vasp_test::RelayAgainstPeerTest {
 protected:
  RelayVaspProcessTest() : RelayAgainstPeerTest(GW_EAIF_PEER, "eaif") {}
  // Two messages of a mail sender for the route: the peer refuses the one
  // and fails for now on the other.
  void SetUp() override {
    StartRelay("EAIF", "eaifpeer", "/eaif", {"+4470084", "+4470192"},
               "rvasp" + std::to_string(getpid()) + "_");
  }

  bool Exists(const std::string& name) { return ::access(dir_.file(name).c_str(), F_OK) == 0; }

};

TEST_F(RelayVaspProcessTest, RefusalInTheSendConfIsAFailureOfTheEntry) {
  // The refusal (0x84) is final: the entry leaves the queue and its sender
  // gets the report of a rejected message by mail.
  ASSERT_TRUE(WaitFor(
      [&] {
        return !Exists("VASPQ/70084.MMS") &&
               mail_host_.Log().find("X-Mms-Status: Rejected") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << peer_.Log() << mail_host_.Log() << relay_->Output();
  const std::string mail = mail_host_.Log();
  EXPECT_NE(mail.find("RCPT TO:<joe@outside.example>"), std::string::npos) << mail;
  EXPECT_NE(mail.find("+4470084"), std::string::npos) << mail;
  EXPECT_NE(ReadFile(dir_.file("PLENKODEBUG.LOG"))
                .find("eaif - send refused with response status 84"),
            std::string::npos);

  // The transient failure (0xC0) stays queued for the queue's next try, and
  // nobody is told yet.
  EXPECT_TRUE(WaitFor([&] {
    return platform::GetProfileInt(dir_.file("VASPQ/70192.INI"), "Routing", "RetryCount", 0) == 1;
  })) << peer_.Log();
  EXPECT_TRUE(Exists("VASPQ/70192.MMS"));
  EXPECT_EQ(platform::GetProfileString(dir_.file("VASPQ/70192.INI"), "Recipients", "Recip1", ""),
            "+4470192/TYPE=VASP:eaifpeer");
  EXPECT_EQ(mail_host_.Log().find("+4470192"), std::string::npos) << mail_host_.Log();
  const std::string posts = peer_.Log();
  EXPECT_NE(posts.find("/eaif 84 +4470084/TYPE=PLMN"), std::string::npos) << posts;
  EXPECT_NE(posts.find("/eaif C0 +4470192/TYPE=PLMN"), std::string::npos) << posts;
}

}  // namespace
