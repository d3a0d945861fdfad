#include "relay/delivery/relay_signup.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "core/password_scramble.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_logs.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_pages_test_support.h"

namespace gw {
namespace {

using testing_support::FakeGatewayWeb;
using testing_support::ReadFile;
using testing_support::RelayPagesTest;

constexpr const char kFormatError[] =
    "Invalid format for phone number, please use international format "
    "(+CountryCodePhoneNumber).  Examples:  USA - +12025550123,  UK - +447700900123";

class RelaySignupTest : public RelayPagesTest {
 protected:
  void SetUp() override {
    RelayPagesTest::SetUp();
    // Codes age on a clock of the test's own.
    scoped_clock_.emplace(&clock_);
    SetRelayIni("HostName=mms.example\r\nSystemTitle=Pix <Relay>\r\n");
    // Each page shows what it was given.
    const char* pages[] = {"INDEX.HTM",   "AUTHCODE.HTM", "ACCOUNT.HTM",
                           "SUCCESS.HTM", "PASSWORD.HTM", "PASSWORDSENT.HTM"};
    for (const char* page : pages) {
      WriteTemplate("PLENKOSIGNUP", page,
                    std::string(page) +
                        " @@PostURL@@ phone=@@PhoneNumber@@ code=@@AuthCode@@ "
                        "alias=@@EMailAlias@@ pw=@@Password@@\r\n"
                        "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n");
    }
  }
  // The answer, sent at once or put off (then sent_ stays empty).
  std::string Signup(const std::string& request) {
    put_off_ = {};
    sent_ =
        Serve([this](Connection& c,
                     std::string_view r) { ProcessRelaySignupRequest(c, r, "10.1.2.3", put_off_); },
              request);
    return put_off_.pending() ? put_off_.answer : sent_;
  }
  std::string Password(const std::string& body) {
    return Serve([](Connection& c, std::string_view r) { ProcessRelayPasswordRequest(c, r); },
                 Post("/PASSWORD", body, ""));
  }
  // The body of a page answer without its head.
  static std::string PageOf(const std::string& answer) {
    const size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? answer : answer.substr(head + 4);
  }
  platform::FakeClock clock_;
  std::optional<platform::ScopedClock> scoped_clock_;
  PutOffAnswer put_off_;
  std::string sent_;

  std::vector<std::string> QueuedFiles() {
    const std::string dir = GetSMSQueueDir();
    std::vector<std::string> contents;
    for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.req")) {
      contents.push_back(ReadFile(dir + entry.name));
    }
    return contents;
  }
};

TEST_F(RelaySignupTest, TemplateRules) {
  WriteTemplate("PLENKOSIGNUP", "T.HTM",
                "a @@posturl@@ @@QUITURL@@ @@PhoneNumber@@ @@phonenumber@@ @@SystemTitle@@\r\n"
                "@@BeginNoCrlf@@\r\n"
                "b\r\n"
                "c\r\n"
                "@@endnocrlf@@\r\n"
                "text @@BeginIfError@@ dropped whole\r\n"
                "E:@@ErrorMessage@@\r\n"
                "@@EndIfError@@\r\n"
                "d\r\n");
  const RelayPageValues values = {{"@@PhoneNumber@@", "<a href='x'>\"&"}};
  RelayPageValues with_settings = RelaySettingValues();
  with_settings.insert(with_settings.end(), values.begin(), values.end());
  std::optional<std::string> page =
      RenderRelayPage("plenkosignup/t.htm", "/SIGNUP", "", with_settings);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
            "a /SIGNUP /SIGNUP &lt;a href=&#39;x&#39;&gt;&quot;&amp; "
            "&lt;a href=&#39;x&#39;&gt;&quot;&amp; Pix &lt;Relay&gt;\r\n"
            "bcd\r\n");
  page = RenderRelayPage("PLENKOSIGNUP/T.HTM", "/SIGNUP", "bad @@PhoneNumber@@", with_settings);
  ASSERT_TRUE(page);
  EXPECT_TRUE(Has(*page, "bcE:bad @@PhoneNumber@@\r\nd\r\n")) << *page;
  EXPECT_FALSE(RenderRelayPage("PLENKOSIGNUP/NONE.HTM", "/SIGNUP", "", values));
}

TEST_F(RelaySignupTest, PhoneEntryChecksTheNumber) {
  AddUser("+447700900123", "taken");
  struct Case {
    const char* phone;
    const char* error;
  };
  const Case cases[] = {
      {"", "Please enter your phone number"},
      {"447700900124", kFormatError},
      {"%2B0447700900124", kFormatError},
      {"%2B44+7700", kFormatError},
      {"%2B44abc", kFormatError},
      {"%2B", kFormatError},
      {"%2B447700900123", "Phone number is already registered to this system"},
  };
  for (const Case& c : cases) {
    const std::string answer = Signup(Post("/SIGNUP", std::string("PhoneNumber=") + c.phone, ""));
    EXPECT_TRUE(Has(answer, std::string("ERR:") + c.error + "\r\n")) << c.phone << "\n" << answer;
    EXPECT_TRUE(Has(answer, "INDEX.HTM /SIGNUP")) << answer;
  }
  EXPECT_TRUE(QueuedFiles().empty());
  // A GET of a form path shows the empty phone page; other paths are files.
  EXPECT_TRUE(Has(Signup(Get("/signup/account", "")), "INDEX.HTM /SIGNUP phone= "));
  EXPECT_EQ(Signup(Get("/SIGNUP/../PLENKO1.INI", "")),
            "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RelaySignupTest, CodeSmsOnceForTheSameNumber) {
  // Codes are random: four unmistakable characters, not derived from the
  // number; the pending code is sent again.
  const std::string code = MakeSignupAuthCode("+447700900555");
  ASSERT_EQ(code.size(), kSignupCodeLength);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << code;
  const std::string scrambled = ScramblePassword("mms.example", "+447700900555");
  EXPECT_NE(code, scrambled.substr(scrambled.size() - 4));
  EXPECT_EQ(MakeSignupAuthCode("+447700900555"), code);
  std::set<std::string> others;
  for (int i = 0; i < 20; ++i) others.insert(MakeSignupAuthCode("+4477009007" + std::to_string(i)));
  EXPECT_GT(others.size(), 15u);

  const std::string first = Signup(Post("/SIGNUP", "PhoneNumber=%2B447700900555", ""));
  EXPECT_TRUE(Has(first, "AUTHCODE.HTM /SIGNUP/AUTHCODE phone=+447700900555")) << first;
  std::vector<std::string> files = QueuedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0],
            "[SMS]\r\nSubmittedBy=SYSTEM - MMS SignUpAuth\r\nPhoneNumber=+447700900555\r\n"
            "Data=Your authorization code for Pix <Relay> sign-up is " +
                code + "\r\n");
  Signup(Post("/SIGNUP", "PhoneNumber=%2B447700900555", ""));
  EXPECT_EQ(QueuedFiles().size(), 1u);
  Signup(Post("/SIGNUP", "PhoneNumber=%2B447700900556", ""));
  Signup(Post("/SIGNUP", "PhoneNumber=%2B447700900555", ""));
  EXPECT_EQ(QueuedFiles().size(), 3u);

  // A text without the code's tag sends nothing.
  SetRelayIni("SMSAuthCodeTemplate=Welcome to @@SystemTitle@@\r\n");
  Signup(Post("/SIGNUP", "PhoneNumber=%2B447700900557", ""));
  EXPECT_EQ(QueuedFiles().size(), 3u);
}

TEST_F(RelaySignupTest, CodeAndAccountPosts) {
  const std::string phone = "%2B447700900600";
  const std::string code = MakeSignupAuthCode("+447700900600");
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Has(Signup(Post("/SIGNUP/AUTHCODE", "PhoneNumber=" + phone + "&AuthCode=", "")),
                  "ERR:Please enter your authorisation code"));
  EXPECT_TRUE(Has(Signup(Post("/SIGNUP/AUTHCODE", "PhoneNumber=" + phone + "&AuthCode=zzzz", "")),
                  "ERR:Invalid authorisation code.  Please re-enter"));
  EXPECT_TRUE(
      Has(Signup(Post("/SIGNUP/AUTHCODE", "PhoneNumber=" + phone + "&AuthCode=" + lower, "")),
          "ACCOUNT.HTM /SIGNUP/ACCOUNT phone=+447700900600 code=" + lower));

  AddUser("+447700900601", "taken");
  const std::string base = "PhoneNumber=" + phone + "&AuthCode=" + code;
  struct Case {
    std::string fields;
    const char* shown;
  };
  const Case cases[] = {
      {"PhoneNumber=" + phone + "&AuthCode=abcd&EMailAlias=a&Password1=p&Password2=p",
       "ERR:Invalid authorisation code.  Please re-enter"},
      {base + "&EMailAlias=a&Password1=p&Password2=q", "pw=\r\nERR:Password fields do not match."},
      {base + "&EMailAlias=a", "ERR:Password is required"},
      {base + "&Password1=p&Password2=P", "ERR:MMS E-Mail Account name is required"},
      {base + "&EMailAlias=TAKEN&Password1=p&Password2=p",
       "ERR:E-Mail Account TAKEN is already in use"},
  };
  for (const Case& c : cases) {
    const std::string answer = Signup(Post("/SIGNUP/ACCOUNT", c.fields, ""));
    EXPECT_TRUE(Has(answer, c.shown)) << c.fields << "\n" << answer;
  }
  EXPECT_FALSE(FindRelayUser("+447700900600"));

  const std::string done =
      Signup(Post("/SIGNUP/ACCOUNT",
                  base + "&EMailAlias=newbie&FullName=New+Bie&Password1=Pw&Password2=pW", ""));
  EXPECT_TRUE(Has(done, "SUCCESS.HTM /SIGNUP/SUCCESS phone=+447700900600")) << done;
  std::optional<RelayUser> user = FindRelayUser("+447700900600");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->alias, "newbie");
  EXPECT_EQ(user->password, "Pw");
  EXPECT_EQ(user->full_name, "New Bie");
  EXPECT_EQ(AliasOwner("newbie"), "+447700900600");
  // The code is used up, and a new one does not replace an existing account.
  EXPECT_TRUE(
      Has(Signup(Post("/SIGNUP/ACCOUNT", base + "&EMailAlias=other&Password1=x&Password2=x", "")),
          "ERR:Invalid authorisation code"));
  EXPECT_TRUE(
      Has(Signup(Post("/SIGNUP/ACCOUNT",
                      "PhoneNumber=" + phone + "&AuthCode=" + MakeSignupAuthCode("+447700900600") +
                          "&EMailAlias=other&Password1=x&Password2=x",
                      "")),
          "ERR:Phone number is already registered to this system"));
  EXPECT_EQ(FindRelayUser("+447700900600")->password, "Pw");
}

TEST_F(RelaySignupTest, WrongCodesArePausedAndUseTheCodeUp) {
  const std::string phone = "PhoneNumber=%2B447700900700";
  const std::string first = Signup(Post("/SIGNUP", phone, ""));
  ASSERT_EQ(QueuedFiles().size(), 1u);
  const std::string code = MakeSignupAuthCode("+447700900700");
  std::string wrong = code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // Each wrong code's answer is put off, not sent.
  for (unsigned i = 1; i < kSignupCodeTriesMax; ++i) {
    EXPECT_TRUE(Has(Signup(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + wrong, "")),
                    "ERR:Invalid authorisation code.  Please re-enter"));
    EXPECT_EQ(put_off_.delay, kWrongSignupCodePause);
    EXPECT_EQ(sent_, "");
  }
  // The right code still works before the last wrong one, at once...
  EXPECT_TRUE(Has(Signup(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + code, "")),
                  "ACCOUNT.HTM /SIGNUP/ACCOUNT"));
  EXPECT_FALSE(put_off_.pending());
  // ...and no more after it: a new code must be asked for, and is sent.
  Signup(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + wrong, ""));
  EXPECT_TRUE(Has(Signup(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + code, "")),
                  "ERR:Invalid authorisation code"));
  Signup(Post("/SIGNUP", phone, ""));
  EXPECT_EQ(QueuedFiles().size(), 2u);
  // A code ages out.
  const std::string fresh = MakeSignupAuthCode("+447700900700");
  clock_.Advance(std::chrono::milliseconds(kSignupCodeLifetimeMs + 1));
  std::chrono::milliseconds pause{0};
  EXPECT_FALSE(CheckSignupAuthCode("+447700900700", fresh, pause));
}

TEST_F(RelaySignupTest, RedirectsCarryNoInjectedHeadersAndNoPassword) {
  EXPECT_EQ(Signup(Post("/SIGNUP/SUCCESS", "PhoneNumber=%2B4477&Password=a%3Ab%40c",
                        "Host: relay.example:8080\r\n")),
            "HTTP/1.0 302 Redirect\r\nLocation: http://relay.example:8080/USER"
            "\r\n\r\n");
  const std::string injected =
      Signup(Post("/SIGNUP", "SignUpCancel.x=1&CancelRedirect=%2Fa%0D%0ASet-Cookie%3A+x", ""));
  EXPECT_FALSE(Has(injected, "Set-Cookie")) << injected;
  EXPECT_TRUE(Has(injected, "INDEX.HTM /SIGNUP")) << injected;
}

// A cancel goes to a path of the relay's own or to the operator's
// CancelRedirectURL, never to another site a link names.
TEST_F(RelaySignupTest, CancelRedirectsStayOnTheRelayOrGoWhereTheOperatorSaid) {
  SetRelayIni("HostName=mms.example\r\nCancelRedirectURL=http://home.example/\r\n");
  const struct {
    const char* field;
    const char* location;  // nullptr: the page, no redirect
  } cases[] = {
      {"%2F", "/"},
      {"%2Fhome%3Fa%3D1", "/home?a=1"},
      {"http%3A%2F%2Fhome.example%2F", "http://home.example/"},
      {"http%3A%2F%2Fevil.example%2F", nullptr},
      {"HTTP%3A%2F%2Fhome.example%2F", nullptr},
      {"%2F%2Fevil.example%2F", nullptr},
      {"%2F%5Cevil.example%2F", nullptr},
      {"%2Fa%5Cb", nullptr},
      {"evil.example", nullptr},
      {"javascript%3Aalert(1)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string expected =
        c.location ? "HTTP/1.0 302 Redirect\r\nLocation: " + std::string(c.location) + "\r\n\r\n"
                   : "";
    const std::string signup =
        Signup(Post("/SIGNUP", std::string("SignUpCancel=1&CancelRedirect=") + c.field, ""));
    const std::string password =
        Password(std::string("RecoverPasswordCancel=1&CancelRedirect=") + c.field);
    if (c.location) {
      EXPECT_EQ(signup, expected);
      EXPECT_EQ(password, expected);
    } else {
      EXPECT_TRUE(Has(signup, "INDEX.HTM /SIGNUP")) << signup;
      EXPECT_TRUE(Has(password, "PASSWORD.HTM /PASSWORD")) << password;
    }
  }
}

TEST_F(RelaySignupTest, PasswordRecovery) {
  FakeGatewayWeb gateway;
  SetRelayIni("SystemTitle=Pix\r\n",
              "WebPort=" + std::to_string(gateway.port()) + "\r\nIPAddress=127.0.0.1\r\n");
  AddUser("+4470", "ann&co", "s3cret word");
  const std::string unknown = Password("RecoverPassword=Go&PhoneNumber=%2B4471");
  EXPECT_TRUE(Has(unknown, "PASSWORD.HTM /PASSWORD phone=+4471 code=@@AuthCode@@"));
  EXPECT_TRUE(Has(unknown, "\r\nERR:Phone number not defined to system\r\n")) << unknown;
  const std::string sent = Password("RecoverPassword.x=4&PhoneNumber=%2B4470");
  EXPECT_TRUE(Has(sent, "PASSWORDSENT.HTM /PASSWORD phone=+4470")) << sent;
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(gateway.requests()[0],
            "GET /?PhoneNumber=%2B4470&Text=Pix%20Login%20--%20Username%3A%20ann%26co%20%20"
            "Password%3A%20s3cret%20word HTTP/1.1");

  gateway.set_refuse(true);
  EXPECT_TRUE(Has(Password("RecoverPassword=Go&PhoneNumber=%2B4470"),
                  "ERR:Internal Error - Unable to connect to SMS Gateway to send message"));
  // A cancel with a redirect address; an error given by the caller is shown.
  EXPECT_EQ(Password("RecoverPasswordCancel=1&CancelRedirect=%2Fhome"),
            "HTTP/1.0 302 Redirect\r\nLocation: /home\r\n\r\n");
  const std::string shown =
      Serve([](Connection& c, std::string_view r) { ProcessRelayPasswordRequest(c, r, "Oops"); },
            Post("/PASSWORD", "RecoverPassword=Go&PhoneNumber=%2B4470", ""));
  EXPECT_TRUE(Has(shown, "ERR:Oops")) << shown;
  EXPECT_EQ(gateway.requests().size(), 2u);
}

// A gateway that does not take the password's SMS: the page says what the
// Part's page says, and the log tells what came of the gateway's answer.
TEST_F(RelaySignupTest, PasswordRecoveryLogsWhatTheGatewayAnswered) {
  FakeGatewayWeb gateway;
  SetRelayIni("SystemTitle=Pix\r\n",
              "WebPort=" + std::to_string(gateway.port()) + "\r\nIPAddress=127.0.0.1\r\n");
  AddUser("+4470", "ann", "s3cret");
  struct Case {
    std::string answer;
    const char* logged;
  } cases[] = {
      {"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy",
       "RecoverPasswordPage:  SMS Gateway did not take the message: HTTP/1.0 503 Service "
       "Unavailable\r\n"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\nMess",
       "RecoverPasswordPage:  The SMS Gateway's answer broke off; 43 bytes came: HTTP/1.0 200 "
       "OK\r\n"},
  };
  ConfigureRelayDebugLog(true, dir_.path(), 0);
  for (const Case& c : cases) {
    gateway.set_answer(c.answer);
    EXPECT_TRUE(Has(Password("RecoverPassword=Go&PhoneNumber=%2B4470"),
                    "ERR:Internal Error - Unable to connect to SMS Gateway to send message"))
        << c.answer;
  }
  ConfigureRelayDebugLog(false, "", 0);
  CloseDebugLogRelay();
  EXPECT_EQ(gateway.requests().size(), 2u);
  const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
  for (const Case& c : cases) EXPECT_TRUE(Has(log, c.logged)) << log;
}

}  // namespace
}  // namespace gw
