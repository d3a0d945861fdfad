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
#include <utility>
#include <vector>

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

// The relay's MM4 route to another operator's mail host (smtp_recorder.py),
// whose mails Python's email package reads: subjects in Latin-1 (with its
// charset or without one), in UCS-2 and in long UTF-8 go out as encoded words of UTF-8 within short
// lines, never as raw 8-bit header bytes, and read back as the letters sent.
class RelayMm4ProcessTest : public relay_vasp_test::RelayAgainstPeerTest {
 protected:
  RelayMm4ProcessTest() : RelayAgainstPeerTest(GW_SMTP_RECORDER, "mm4") {}
  void SetUp() override {
    // Encoded strings: a length, the charset (iso-8859-1; UCS-2, 1000), the
    // text; SendReq adds the final zero octet.
    subjects_["+4470601"] = std::string(
        "\x0C\x84"
        "Caf\xE9 cr\xE8me");
    subjects_["+4470602"] = std::string(
        "\x0B\x02\x03\xE8\x00"
        "A\x00"
        "b\x20\xAC\x00",
        11);
    std::string cyrillic = "\x7F";  // the quote octet before a text above 0x7F
    for (int i = 0; i < 80; ++i) cyrillic += "\xD0\x96";
    subjects_["+4470603"] = cyrillic;
    // Latin-1 as a phone may send it: a text string without a charset.
    subjects_["+4470604"] = "Caf\xE9 au lait";
    StartRelay("MM4", "mm4peer", "", {"+4470601", "+4470602", "+4470603", "+4470604"},
               "rmm4" + std::to_string(getpid()) + "_");
  }
  // What mail_subjects.py reads of the mails received.
  std::string Subjects() {
    return testing_support::RunCommand("python3 '" + std::string(GW_MAIL_SUBJECTS) + "' '" +
                                       dir_.file("mm4.log") + "'");
  }
};

TEST_F(RelayMm4ProcessTest, SubjectsGoOutAsEncodedWordsOfTheirLetters) {
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string seen = Subjects();
        return seen.find("+4470601") != std::string::npos &&
               seen.find("+4470602") != std::string::npos &&
               seen.find("+4470603") != std::string::npos &&
               seen.find("+4470604") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << Subjects() << peer_.Log() << relay_->Output();
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "d096";
  // The UTF-8 subject is cut at 149 bytes: between letters, at 148.
  cyrillic.resize(148 * 2);
  const std::string seen = Subjects();
  for (const auto& [number, hex] : std::vector<std::pair<std::string, std::string>>{
           {"+4470601", "436166c3a9206372c3a86d65"},  // "Caf\u00e9 cr\u00e8me"
           {"+4470602", "4162e282ac"},                // "Ab\u20ac"
           {"+4470603", cyrillic},
           {"+4470604", "436166c3a9206175206c616974"}}) {  // "Caf\u00e9 au lait"
    const size_t at = seen.find("<" + number);
    ASSERT_NE(at, std::string::npos) << number << "\n" << seen;
    const std::string line = seen.substr(at, seen.find('\n', at) - at);
    EXPECT_NE(line.find(" subject=" + hex + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" raw8bit=no"), std::string::npos) << line;
    const size_t longest = std::stoul(line.substr(line.find("longest=") + 8));
    EXPECT_LE(longest, 78u) << line;
  }
}

}  // namespace
