// The GPRS context lookup from the outside: gorvan started in a program
// directory of its own, its GPRS test of a link's MMS settings pressed
// through the front end with curl, the modem a modem emulator on a socat
// pseudo-terminal pair that already carries a context of another APN. The
// lookup defines a context for the APN only next to the contexts the modem
// listed; a listing it could not read whole (a line longer than the reply
// buffer) never makes it overwrite a context that may be in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/test_dir.h"
#include "tests/dialup/dialup_support.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"

namespace {

using testing_support::LinePeer;
using testing_support::ProgramProcess;
using testing_support::WriteFile;

TEST(GprsContextProcessTest, LookupDefinesOnlyBesideTheContextsItCouldRead) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const struct {
    const char* long_line;  // octets of an extra listing line; "0": none
    const char* defined;    // the define command expected; "" none
    const char* page;       // what the test then reports
  } cases[] = {
      {"0", "CMD AT+CGDCONT=2,\"IP\",\"internet.test\"", "Connection Failed"},
      {"6000", "", "Modem is not responding to GPRS commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.long_line);
    platform::TempDir dir;
    dialup_test::PtyPair pair(dir.path());
    ASSERT_TRUE(pair.ready()) << "socat made no pseudo-terminal pair";
    LinePeer modem;
    ASSERT_EQ(modem.Start({"/usr/bin/python3", GW_SOURCE_DIR "/tests/dialup/modem_emulator.py",
                           "--context", "1=other.apn", "--long-line", c.long_line, pair.line(),
                           "no-carrier"}),
              "");
    ASSERT_TRUE(modem.WaitLine(LinePeer::StartsWith("READY")));
    const std::string modem_name = "GPRS Lookup " + std::to_string(::getpid());
    const std::string link = "SMPP - 127.0.0.1:2775";
    WriteFile(dir.file("GORVAN.INI"), "[GORVAN]\r\nModem1=" + link + "\r\n[" + link +
                                          "]\r\nReceive=Yes\r\nReceiveMMS=Yes\r\n"
                                          "[Modem Devices]\r\n" +
                                          modem_name + "=" + pair.modem() + "\r\n");
    WriteFile(dir.file("RASPHONE.PBK"), "[TirzelSMS - " + modem_name +
                                            "]\r\nModemControl=No\r\nHardwareFlowControl=No\r\n");
    ProgramProcess gorvan("gorvan", dir.path(), "gprsctx" + std::to_string(getpid()));
    ASSERT_TRUE(gorvan.Start());
    testing_support::GorvanSession s;
    ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output() << s.page;
    s.Post("tab=" + s.TabValue("SMSC"));
    s.Post("has.list=1&v.list=0&press=properties");
    s.Post("press=mms_settings");
    ASSERT_TRUE(s.Shows("MMS Server URL:")) << s.page;
    s.Post("has.use_dial=1&v.use_dial=1");
    const std::string index = s.OptionValue("Modem: " + modem_name);
    ASSERT_FALSE(index.empty()) << s.page;
    s.Post("has.connection=1&v.connection=" + index +
           "&v.wap_gateway=10.231.0.1&v.apn=internet.test&press=test");
    EXPECT_TRUE(s.Shows(c.page)) << s.page;
    // The lookup's own commands: those before a dial's set-up.
    std::string commands = modem.AllLines();
    commands = commands.substr(0, commands.find("CMD ATE0V1"));
    EXPECT_EQ(commands.find("CMD AT+CGDCONT=1,"), std::string::npos) << commands;
    if (*c.defined) {
      EXPECT_NE(commands.find(c.defined), std::string::npos) << commands;
    } else {
      EXPECT_EQ(commands.find("CMD AT+CGDCONT=2,"), std::string::npos) << commands;
      EXPECT_EQ(commands.find("CMD AT+CGDCONT=3,"), std::string::npos) << commands;
    }
    gorvan.Kill(SIGTERM);
  }
}

}  // namespace
