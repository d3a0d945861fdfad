// The operator presets from the outside: gorvan started in a program
// directory of its own and driven through its front end with curl. The MMS
// settings of a link and the relay's MM1 route dialog offer "Lookup Operator
// Settings" once OPERATORS.TXT has given the presets table rows; the pick
// fills the connection fields, and the MMS settings reach the settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"

namespace {

using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WriteFile;

TEST(OperatorLookupProcessTest, DialogsOfferThePresetsOnceTheTableHasRows) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  platform::TempDir dir;
  const std::string link = "SMPP - 127.0.0.1:2775";
  WriteFile(dir.file("GORVAN.INI"), "[GORVAN]\r\nModem1=" + link + "\r\nWebPort=8800\r\n[" + link +
                                        "]\r\nUserName=gw\r\nReceive=Yes\r\nReceiveMMS=Yes\r\n");
  WriteFile(dir.file("PLENKO.INI"), "[PLENKO]\r\nWebPort=8080\r\n");
  ProgramProcess gorvan("gorvan", dir.path(), "oplookup" + std::to_string(getpid()));
  ASSERT_TRUE(gorvan.Start());
  testing_support::GorvanSession s;
  ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output() << s.page;

  // The link's MMS settings: no presets yet, no lookup.
  s.Post("tab=" + s.TabValue("SMSC"));
  s.Post("has.list=1&v.list=0&press=properties");
  s.Post("press=mms_settings");
  ASSERT_TRUE(s.Shows("MMS Server URL:")) << s.page;
  EXPECT_FALSE(s.Shows("value=\"lookup\"")) << s.page;
  s.Post("press=cancel");

  // The operator's import file gives the table its rows.
  WriteFile(dir.file("OPERATORS.TXT"),
            "# country, operator, APN, user, password, MMS server, WAP gateway, port\n"
            "Utopia\tBeta Mobile\tmms.beta\tbeta\tb-pw\tmmsc.beta.example/mms\t10.1.2.3\t9201\n"
            "Atlantis\tAlpha Tel\twap.alpha\t\t\tmmsc.alpha.example\t10.9.9.9\t\n");
  s.Post("press=mms_settings");
  ASSERT_TRUE(s.Shows("value=\"lookup\"")) << s.page;
  s.Post("press=lookup");
  ASSERT_TRUE(s.Shows("Operator Settings")) << s.page;
  EXPECT_TRUE(s.Shows("Atlantis")) << s.page;
  EXPECT_TRUE(s.Shows("Beta Mobile")) << s.page;
  s.Post("has.operator=1&v.operator=1&press=ok");  // Utopia, Beta Mobile
  ASSERT_TRUE(s.Shows("MMS Server URL:")) << s.page;
  EXPECT_TRUE(s.Shows("value=\"mms.beta\"")) << s.page;
  EXPECT_TRUE(s.Shows("value=\"10.1.2.3:9201\"")) << s.page;
  s.Post("press=ok");
  const std::string ini = dir.file("GORVAN.INI");
  EXPECT_EQ(platform::GetProfileString(ini, link, "UseDial", "-"), "Yes");
  EXPECT_EQ(platform::GetProfileString(ini, link, "APN", "-"), "mms.beta");
  EXPECT_EQ(platform::GetProfileString(ini, link, "APNLogin", "-"), "beta");
  EXPECT_EQ(platform::GetProfileString(ini, link, "APNPass", "-"), "b-pw");
  EXPECT_EQ(platform::GetProfileString(ini, link, "WAPGatewayIP", "-"), "10.1.2.3:9201");
  EXPECT_EQ(platform::GetProfileString(ini, link, "MMSURL", "-"), "mmsc.beta.example/mms");
  s.Post("press=cancel");

  // The relay's route dialog offers the lookup for MM1 routes.
  const std::string routing = s.TabValue("PLENKO Routing");
  ASSERT_FALSE(routing.empty()) << s.page;
  s.Post("tab=" + routing);
  s.Post("press=add");
  ASSERT_TRUE(s.Shows("Route messages to VASP via:")) << s.page;
  EXPECT_FALSE(s.Shows("value=\"lookup\""));
  s.Post("has.protocol=1&v.protocol=2");  // MM1
  ASSERT_TRUE(s.Shows("value=\"lookup\"")) << s.page;
  s.Post("press=lookup");
  s.Post("has.operator=1&v.operator=0&press=ok");  // Atlantis, Alpha Tel
  EXPECT_TRUE(s.Shows("value=\"wap.alpha\"")) << s.page;
  EXPECT_TRUE(s.Shows("value=\"10.9.9.9\"")) << s.page;
  EXPECT_TRUE(s.Shows("value=\"mmsc.alpha.example\"")) << s.page;
  s.Post("press=cancel");
}

}  // namespace
