// What is typed into gorvan's pages and dialogs reaches the settings file as
// one value or not at all: a TAB or a line break in a field is refused before
// anything of the page is written, and never turns into a setting of its
// own. gorvan is driven with curl through its front end, as a browser would
// post the form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"

namespace {

using testing_support::GorvanSession;
using testing_support::ProgramProcess;
using testing_support::WriteFile;

constexpr const char* kRefused = "must not contain tabs or line breaks.";
const std::string kLink = "SMPP - 127.0.0.1:2775";

// Closes the sheet with OK, answering No to the question about the service.
void CloseWithOk(GorvanSession& s, ProgramProcess& gorvan) {
  s.Post("press=sheet.ok");
  if (s.Shows("do you wish to activate the service?")) s.Post("answer=No");
  int code = -2;
  ASSERT_TRUE(gorvan.WaitExit(&code)) << s.page;
  EXPECT_EQ(code, 0);
}

struct Started {
  platform::TempDir dir;
  std::string ini;
  ProgramProcess gorvan;
  GorvanSession s;
  explicit Started(const std::string& name)
      : ini(dir.file("GORVAN.INI")),
        gorvan("gorvan", dir.path(), name + std::to_string(getpid())) {
    WriteFile(ini, "[GORVAN]\r\nModem1=" + kLink + "\r\nWebPort=8800\r\n[" + kLink +
                       "]\r\nUserName=gw\r\n");
  }
  // Starts gorvan and shows the page of the tab.
  void OpenAt(const std::string& tab) {
    ASSERT_TRUE(gorvan.Start());
    ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output();
    s.Post("tab=" + s.TabValue(tab));
  }
};

// The Web page with a line break in the administrator's name: Apply is
// refused before WebPort or WebAuth of the same page are written.
TEST(ConfigTypedTextTest, ALineBreakStopsThePageBeforeAnyOfItIsWritten) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Started t("cfgtext");
  ASSERT_NO_FATAL_FAILURE(t.OpenAt("Web"));
  GorvanSession& s = t.s;
  ASSERT_TRUE(s.Shows("Admin User Name:")) << s.page;
  s.Post("has.admin_enable=1&v.admin_enable=1");
  s.Post("v.web_port=8123&v.admin_user=ad%0D%0AWebAuth%3DNo&press=sheet.apply");
  EXPECT_TRUE(s.Shows(kRefused)) << s.page;
  EXPECT_EQ(platform::GetProfileString(t.ini, "GORVAN", "WebPort", "-"), "8800");
  EXPECT_EQ(platform::GetProfileString(t.ini, "GORVAN", "WebAuth", "-"), "-");
  EXPECT_EQ(platform::GetProfileString(t.ini, "GORVAN", "AdminUser", "-"), "-");
  s.Post("answer=OK");
  s.Post("press=sheet.cancel");
  if (s.Shows("Exit without saving configuration changes?")) s.Post("answer=Yes");
  if (s.Shows("do you wish to activate the service?")) s.Post("answer=No");
  int code = -2;
  ASSERT_TRUE(t.gorvan.WaitExit(&code)) << s.page;
}

// A TAB would split a value kept as TAB-separated parts (a 2-way command
// entry, a link's pending settings) into parts of someone else's choosing.
TEST(ConfigTypedTextTest, ATabInATypedValueAddsNoSetting) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  {
    SCOPED_TRACE("2-way command prefix");
    Started t("cfgtab2w");
    ASSERT_NO_FATAL_FAILURE(t.OpenAt("2-Way"));
    GorvanSession& s = t.s;
    ASSERT_TRUE(s.Shows("SMS command prefix:")) << s.page;
    s.Post("has.receive_sms=1&v.receive_sms=1");
    s.Post("v.prefix=HELP%09http://127.0.0.1:9/other?t=@@SMS@@"
           "&v.command=http://127.0.0.1:9/help?t=@@SMS@@&press=add");
    EXPECT_TRUE(s.Shows(kRefused)) << s.page;
    s.Post("answer=OK");
    s.Post("v.prefix=&v.command=");
    CloseWithOk(s, t.gorvan);
    EXPECT_EQ(platform::GetProfileString(t.ini, "GORVAN", "ReceiveSMSCommand1", "-"), "-");
  }
  {
    SCOPED_TRACE("link route");
    Started t("cfgtabrt");
    ASSERT_NO_FATAL_FAILURE(t.OpenAt("SMSC"));
    GorvanSession& s = t.s;
    s.Post("has.list=1&v.list=0&press=properties");
    ASSERT_TRUE(s.Shows("Preferred SMSC Connection for:")) << s.page;
    s.Post("v.route_text=44*%09UserName%3Dother&press=route_add");
    EXPECT_TRUE(s.Shows(kRefused)) << s.page;
    s.Post("answer=OK");
    s.Post("v.route_text=&press=cancel");
    CloseWithOk(s, t.gorvan);
    EXPECT_EQ(platform::GetProfileString(t.ini, kLink, "UserName", "-"), "gw");
    EXPECT_EQ(platform::GetProfileString(t.ini, kLink, "Route1", "-"), "-");
  }
}

// A user name is the user's key among the routes of received messages: a
// name with '=' would be stored without its route (the key cannot be
// written), so it is refused, and the user is not added.
TEST(ConfigTypedTextTest, AUserNameThatCannotKeyItsRouteIsRefused) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Started t("cfguser");
  ASSERT_NO_FATAL_FAILURE(t.OpenAt("SMS Users"));
  GorvanSession& s = t.s;
  s.Post("press=add");
  ASSERT_TRUE(s.Shows("User Name:")) << s.page;
  s.Post("has.smpp_login=1&v.smpp_login=1&has.route=1&v.route=1");
  s.Post("v.name=ops%3Dnight&v.route_to=4477*&press=ok");
  EXPECT_TRUE(s.Shows("must not contain &#39;=&#39; or control characters") ||
              s.Shows("must not contain '=' or control characters"))
      << s.page;
  s.Post("answer=OK");
  s.Post("v.name=ops&press=ok");
  ASSERT_TRUE(s.Shows("ops")) << s.page;
  EXPECT_FALSE(s.Shows("ops=night")) << s.page;
  CloseWithOk(s, t.gorvan);
  EXPECT_EQ(platform::GetProfileString(t.ini, "Inbound SMS Routing", "ops", "-"), "4477*");
}

}  // namespace
