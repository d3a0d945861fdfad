// gorvan's modem test ("Test" on its SMSC page) against the test modem
// (fake_gsm_modem.py on a pseudo-terminal, named through [Modem Devices]),
// gorvan driven with curl through its front end as a browser would post the
// form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/modem_link/modem_peer.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"

namespace {

using testing_support::FreePort;
using testing_support::GorvanSession;
using testing_support::ModemPeer;
using testing_support::ProgramProcess;
using testing_support::WriteFile;

constexpr const char* kLink = "Office GSM";

// The texts of the message boxes shown, in order, each answered OK, up to
// the page without one.
std::vector<std::string> AnswerBoxes(GorvanSession& s) {
  static const char* const kTexts[] = {
      "Initialised modem at ",
      "Modem successfully tested!",
      "Modem is not functioning properly.",
      "Unable to access modem",
      "Error ",
      "Invalid PIN",
      "Modem does not support",
  };
  std::vector<std::string> shown;
  for (int boxes = 0; boxes < 20 && s.Shows("name=\"answer\" value=\"OK\""); ++boxes) {
    std::string text = "(another box)";
    for (const char* t : kTexts) {
      const size_t at = s.page.find(t);
      if (at != std::string::npos) {
        text = s.page.substr(at, s.page.find('<', at) - at);
        break;
      }
    }
    shown.push_back(text);
    s.Post("answer=OK");
  }
  return shown;
}

// A modem that sends unsolicited result codes on its AT port (signal and
// network reports, a new-message notice) right before its answer to every
// command: the test reads past them with either reply reader. The old one,
// which takes the first data that comes for the reply, took them for the
// modem's answer and failed the modem.
TEST(GorvanModemTest, PassesAChatteringModemWithEitherReplyReader) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  for (const char* handler : {"No", "Yes"}) {
    SCOPED_TRACE(std::string("OldModemHandler=") + handler);
    ModemPeer modem;
    const std::string failure = modem.Start();
    ASSERT_EQ(failure, "") << failure;
    ASSERT_TRUE(modem.Command(
        R"({"cmd":"chatter","before_answer":["^RSSI: 14","+CREG: 1","+CMTI: \"SM\",3"]})",
        "chatter"));
    platform::TempDir dir;
    WriteFile(dir.file("GORVAN.INI"),
              std::string("[GORVAN]\r\nOldModemHandler=") + handler +
                  "\r\nWebPort=" + std::to_string(FreePort()) + "\r\nModem1=" + kLink +
                  "\r\n[Modem Devices]\r\n" + kLink + "=" + modem.device() + "\r\n[Modem - " +
                  kLink + "]\r\nPhoneNumber=+447700900000\r\n");
    ProgramProcess gorvan("gorvan", dir.path(),
                          "gvmodem" + std::to_string(getpid()) + handler + "_");
    ASSERT_TRUE(gorvan.Start());
    GorvanSession s;
    ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output();
    s.Post("tab=" + s.TabValue("SMSC"));
    ASSERT_TRUE(s.Shows(kLink)) << s.page;
    s.Post("has.list=1&v.list=0&press=test");
    const std::vector<std::string> shown = AnswerBoxes(s);
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown) << "\n" << modem.Lines();
    EXPECT_EQ(shown[0], "Initialised modem at 115200 bps");
    EXPECT_EQ(shown[1], "Modem successfully tested!");
    // The whole chain was asked, PDU mode last.
    const std::vector<std::string> commands = modem.Starting("CMD ");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "AT+CMGF=0") << modem.Lines();

    s.Post("press=sheet.cancel");
    if (s.Shows("Exit without saving configuration changes?")) s.Post("answer=Yes");
    if (s.Shows("do you wish to activate the service?")) s.Post("answer=No");
    int code = -2;
    EXPECT_TRUE(gorvan.WaitExit(&code)) << s.page;
  }
}

}  // namespace
