#include "web/admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/http_server.h"
#include "platform/os/clock.h"
#include "web/admin_test_support.h"

namespace gw {
namespace {

using testing_support::AdminTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char kAuthRequired[] =
    "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"TirzelSMS Administration\"\r\n"
    "\r\n";

TEST(AdminAddressList, PatternsSeparatedByCommaOrSemicolon) {
  struct Case {
    const char* list;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"", "10.9.9.9", true},
      {" ,; ", "10.9.9.9", true},  // no pattern at all
      {"10.0.0.*; 192.168.1.5", "10.0.0.7", true},
      {"10.0.0.*; 192.168.1.5", "192.168.1.5", true},
      {"10.0.0.*; 192.168.1.5", "10.0.1.7", false},
      // A leading separator does not open the site to everybody.
      {",10.0.0.1", "10.9.9.9", false},
      {"10.0.0.1,,10.0.0.2", "10.0.0.2", true},
      {"300.1.1.1", "300.1.1.1", false},
      {"10.1", "10.1.0.0", true},  // fields left out are 0
      {"10.1", "10.1.0.7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdminAddressListAllows(c.list, c.address), c.allowed) << c.list << " " << c.address;
  }
}

TEST(AdminParameters, NamesMatchWholeAndQueryComesFirst) {
  const WebRequest post(
      "POST /PROVISION?Type=SMS&Name=q HTTP/1.0\r\nContent-length: 40\r\n\r\n"
      "FullName=Bob+B&UserName=u&Name=acme%21&Name=second\r\n");
  EXPECT_EQ(ExactParameter(post, "Name", 100, true), "q");
  EXPECT_EQ(ExactParameter(post, "Name", 100, false), "acme!");
  EXPECT_EQ(ExactParameter(post, "name", 100, false, 2), "second");
  EXPECT_EQ(ExactParameter(post, "FullName", 3, false), "Bob");
  EXPECT_EQ(ExactParameter(post, "Type", 100, false), std::nullopt);
  EXPECT_EQ(ExactParameter(post, "ullName", 100, true), std::nullopt);
  const WebRequest button("POST /ADMIN HTTP/1.0\r\n\r\nGo.x=12&Empty=&Other=1");
  EXPECT_TRUE(FormButton(button, "Go"));
  EXPECT_FALSE(FormButton(button, "Empty"));
  EXPECT_FALSE(FormButton(button, "Missing"));
}

TEST(AdminContentTypes, BuiltInConfiguredAndGiven) {
  EXPECT_EQ(ContentTypeForExtension(".dm"), "application/vnd.oma.drm.message");
  EXPECT_EQ(ContentTypeForExtension("GIF"), "image/gif");
  EXPECT_EQ(ContentTypeForExtension(".wml"), "text/vnd.wap.wml");
  EXPECT_EQ(ContentTypeForExtension("text/x-mine"), "text/x-mine");
  EXPECT_EQ(ContentTypeForExtension(".zz9q"), "application/zz9q");
}

// The administrator's log-in is judged as every log-in of the programs: a
// guess is told 401 only after its client's delay, which grows with each
// guess in a row, and the client's next log-in, right or wrong, is checked
// only once that delay is over; a request that names no user or no
// password (a browser's first) is told at once and counts nothing; the
// right log-in ends the run; another client is not held.
TEST(AdminLogIn, GuessesWaitForTheirClientsGrowingDelay) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  std::string log;
  const LogInRefusals refusals{refused, [&log](std::string_view routine, std::string_view text) {
                                 log += std::string(routine) + ": " + std::string(text) + "\n";
                               }};
  AdminSettings settings;
  settings.user = "admin";
  settings.password = "Secret";
  enum Outcome { kServed, kAtOnce, kPutOff, kAgain };
  struct Step {
    const char* what;
    int64_t after_ms;  // the clock moves on so much first
    const char* peer;
    const char* credentials;
    Outcome outcome;
    int64_t delay_ms;  // of a refusal put off
  };
  const Step steps[] = {
      {"no credentials", 0, "10.0.0.1", nullptr, kAtOnce, 0},
      {"a name without a password", 0, "10.0.0.1", "admin:", kAtOnce, 0},
      {"a password without a name", 0, "10.0.0.1", ":guess", kAtOnce, 0},
      {"the first guess", 0, "10.0.0.1", "admin:guess1", kPutOff, 1000},
      {"a guess during its delay", 0, "10.0.0.1", "admin:guess2", kAgain, 0},
      {"the right password during the delay", 500, "10.0.0.1", "admin:Secret", kAgain, 0},
      {"another client's right log-in", 0, "10.0.0.2", "ADMIN:secret", kServed, 0},
      {"the second guess, once the delay is over", 500, "10.0.0.1", "admin:guess2", kPutOff, 2000},
      {"the third", 2000, "10.0.0.1", "admin:guess3", kPutOff, 3000},
      {"the right password, once its delay is over", 3000, "10.0.0.1", "admin:Secret", kServed, 0},
      {"a guess after the right log-in", 0, "10.0.0.1", "admin:guess4", kPutOff, 1000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(std::chrono::milliseconds(s.after_ms));
    std::string head = "GET /ADMIN HTTP/1.0\r\n";
    if (s.credentials) {
      head += "Authorization: Basic " + EncodeBase64String(s.credentials) + "\r\n";
    }
    head += "\r\n";
    const std::optional<PutOffAnswer> a =
        AdminLogInRefusal(head, s.peer, settings, "Realm", refusals);
    ASSERT_EQ(a.has_value(), s.outcome != kServed);
    if (!a) continue;
    EXPECT_EQ(a->again, s.outcome == kAgain);
    if (s.outcome == kAgain) {
      EXPECT_GT(a->delay.count(), 0);
      continue;
    }
    EXPECT_EQ(a->answer, AdminAuthRequired("Realm"));
    EXPECT_EQ(a->delay.count(), s.delay_ms);
  }
  EXPECT_EQ(log,
            "ProcessAdminRequest: Refused log-in 1 in a row from 10.0.0.1, answered after 1 "
            "seconds\n"
            "ProcessAdminRequest: Refused log-in 2 in a row from 10.0.0.1, answered after 2 "
            "seconds\n"
            "ProcessAdminRequest: Refused log-in 3 in a row from 10.0.0.1, answered after 3 "
            "seconds\n"
            "ProcessAdminRequest: Refused log-in 1 in a row from 10.0.0.1, answered after 1 "
            "seconds\n");
  EXPECT_EQ(refused.Count("10.0.0.2"), 0u);
}

TEST_F(AdminTest, AddressCheckComesBeforeTheLogin) {
  SetAdminIni("AdminIPAddressList=127.0.0.*; 127.1.1.5\r\n");
  WriteTemplate("INDEX.HTM", "index\r\n");
  EXPECT_EQ(Exchange(Get("/ADMIN"), "127.0.0.7").rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(Exchange(Get("/ADMIN"), "127.1.1.5").rfind("HTTP/1.0 200 OK", 0), 0u);
  for (const char* target : {"/ADMIN", "/PROVISION?Type=SDKLink"}) {
    const std::string page = Exchange(Get(target, ""), "127.0.1.7");
    EXPECT_EQ(page.rfind("HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n", 0), 0u);
    EXPECT_TRUE(Has(page, "ERROR:  Connection not allowed from 127.0.1.7.\r\n")) << page;
  }
}

TEST_F(AdminTest, LoginNeedsTheAdministratorOrAnExtraPassword) {
  SetAdminIni("AdminPasswordDelete=DelPw\r\nAdminPasswordModify=ModPw\r\n");
  WriteTemplate("INDEX.HTM", "index\r\n");
  struct Case {
    std::string headers;
    bool admitted;
  };
  const Case cases[] = {
      {"", false},
      {Auth("admin:wrong"), false},
      {Auth("other:Secret"), false},
      {Auth("ADMIN:sEcReT"), true},  // both compared without regard to case
      {Auth("admin:delpw"), true},
      {Auth("admin:ModPw"), true},
      {Auth("admin:"), false},
  };
  for (const Case& c : cases) {
    const std::string page = Exchange(Get("/ADMIN", c.headers));
    if (c.admitted) {
      EXPECT_EQ(page, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nindex\r\n") << c.headers;
    } else {
      EXPECT_EQ(page, kAuthRequired) << c.headers;
    }
  }
  // Without AdminUser the site is closed to everybody.
  SetIni("[GORVAN]\r\nAdminPassword=" + ScramblePassword(kPasswordScrambleKey, "Secret") +
         "\r\nAdminPasswordDelete=DelPw\r\n");
  EXPECT_EQ(Exchange(Get("/ADMIN", Auth(":Secret"))), kAuthRequired);
  EXPECT_EQ(Exchange(Get("/ADMIN", Auth(":DelPw"))), kAuthRequired);
}

TEST_F(AdminTest, PathTricksNeitherSkipTheLoginNorLeaveTheDirectory) {
  WriteFile(Path("secret.txt"), "top secret");
  WriteTemplate("INDEX.HTM", "index\r\n");
  const char* const tricks[] = {
      "/admin/../secret.txt",
      "/ADMIN/%2e%2e/secret.txt",
      "/ADMIN/x/../../secret.txt",
      "/ADMIN/..\\secret.txt",
      "/ADMIN/..%2fsecret.txt",
      "/ADMINX/../secret.txt",
      "/ADMIN/SMSUSERS/../../secret.txt",
  };
  for (const char* target : tricks) {
    EXPECT_EQ(Exchange(Get(target, "")), kAuthRequired) << target;
    const std::string page = Exchange(Get(target));
    EXPECT_EQ(page, "HTTP/1.0 404 Not Found\r\n\r\n") << target;
  }
  // Neither does an encoded form of the path reach the site or the settings.
  EXPECT_FALSE(Has(Exchange(Get("/%41DMIN/../GORVAN1.INI", "")), "AdminPassword"));
}

TEST_F(AdminTest, FilesOfTheSiteArriveWhole) {
  std::string image(40000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  WriteFile(Path("WEBADMIN/logo.gif"), image);
  WriteFile(Path("WEBADMIN/rights.dm"), "x");
  WriteFile(Path("WEBADMIN/README"), "plain");
  EXPECT_EQ(Exchange(Get("/ADMIN/LOGO.GIF")),
            "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 40000\r\n\r\n" + image);
  EXPECT_EQ(Exchange(Get("/admin/rights.dm")),
            "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.oma.drm.message\r\n"
            "Content-Length: 1\r\n\r\nx");
  EXPECT_EQ(Exchange(Get("/ADMIN/README")),
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 5\r\n\r\nplain");
  // A query makes the page paths file names; the directory itself is no file.
  for (const char* target : {"/ADMIN/USERS?x=1", "/ADMIN/SMSUSERS?x=1", "/ADMIN/", "/ADMINfoo"}) {
    EXPECT_EQ(Exchange(Get(target)), "HTTP/1.0 404 Not Found\r\n\r\n") << target;
  }
}

TEST_F(AdminTest, TemplatesAndTheIndexForm) {
  // A missing index template.
  EXPECT_EQ(Exchange(Get("/ADMIN")), "HTTP/1.0 404 File Not Found\r\n\r\n");
  WriteTemplate("INDEX.HTM",
                "<FORM ACTION=\"@@PostURL@@\">\r\n"
                "@@BeginNoCrlf@@\r\n"
                "<A HREF='@@quitURL@@'>\r\n"
                "Quit</A>\r\n"
                "@@EndNoCrlf@@\r\n"
                "@@BeginIfError@@\r\n"
                "@@ErrorMessage@@\r\n"
                "@@EndIfError@@\r\n"
                "</FORM>\r\n");
  const std::string index =
      "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
      "<FORM ACTION=\"/ADMIN\">\r\n<A HREF='/ADMIN'>Quit</A></FORM>\r\n";
  EXPECT_EQ(Exchange(Get("/ADMIN")), index);
  EXPECT_EQ(Exchange(Post("/ADMIN", "AdminOption=SMSUsers")), index);  // no select button

  WriteTemplate("SMSUSERS.HTM", "list of @@SMSUserGroupText@@\r\n");
  EXPECT_EQ(Exchange(Post("/ADMIN", "AdminSelectOption.x=3&AdminOption=SMSUsers")),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nlist of All Users\r\n");
  EXPECT_EQ(Exchange(Get("/ADMIN/smsusers")),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nlist of All Users\r\n");
  // The password change has no page: the request ends without an answer.
  EXPECT_EQ(Exchange(Post("/ADMIN", "AdminSelectOption=Go&AdminOption=ChgPass")), "");
  // The relay's users have their list page too.
  EXPECT_EQ(Exchange(Get("/ADMIN/USERS")), "HTTP/1.0 404 Not Found\r\n\r\n");
  WriteTemplate("USERS.HTM", "relay @@UserGroupText@@\r\n");
  EXPECT_EQ(Exchange(Post("/ADMIN", "AdminSelectOption=Go&AdminOption=Users")),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nrelay All Users\r\n");
  EXPECT_EQ(Exchange(Get("/ADMIN/Users")),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nrelay All Users\r\n");
}

TEST_F(AdminTest, NestedConditionsAndRepeatedLines) {
  WriteTemplate("PAGE.HTM",
                "a @@x@@\r\n"
                "@@BeginIfShown@@\r\n"
                "shown\r\n"
                "@@BeginIfHidden@@\r\n"
                "hidden @@x@@\r\n"
                "@@BeginIfShown@@\r\n"
                "still hidden\r\n"
                "@@EndIfShown@@\r\n"
                "@@EndIfHidden@@\r\n"
                "after\r\n"
                "@@EndIfShown@@\r\n"
                "<OPTION>@@Item@@ @@x@@\r\n"
                "end\r\n");
  AdminPage page("page.htm", "", "", "");
  page.Set("@@x@@", "<&\"'>");
  page.Condition("Shown", true);
  page.Condition("Hidden", false);
  page.Repeat("@@Item@@", {{{{"@@Item@@", "one"}}, false}, {{{"@@Item@@", "@@x@@"}}, true}},
              "<OPTION>", "<OPTION SELECTED>");
  EXPECT_EQ(page.Render(),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
            "a &lt;&amp;&quot;&#39;&gt;\r\nshown\r\nafter\r\n"
            "<OPTION>one &lt;&amp;&quot;&#39;&gt;\r\n"
            "<OPTION SELECTED>@@x@@ &lt;&amp;&quot;&#39;&gt;\r\n"
            "end\r\n");
  EXPECT_EQ(AdminPage("MISSING.HTM", "", "", "").Render(), std::nullopt);
}

}  // namespace
}  // namespace gw
