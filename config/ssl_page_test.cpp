#include "config/ssl_page.h"

#include <gtest/gtest.h>

#include "accounts/relay_service.h"
#include "config/config_test_support.h"
#include "core/password_scramble.h"
#include "core/ssl_library.h"

namespace gorvan {
namespace {

using platform::ui::Answer;
using platform::ui::Dialog;

// The certificate functions of the SSL library, played by the test.
int g_server_cert = 0;
int g_signed_cert = 0;
std::vector<std::string> g_generated;
int ServerCert() { return g_server_cert; }
int SignedCert() { return g_signed_cert; }
void Generate(const char* country, const char* state, const char* city, const char* company,
              const char* department, const char* host, const char* email, const char* password) {
  g_generated = {country, state, city, company, department, host, email, password};
  g_server_cert = 1;
}

struct SslPageTest : ::testing::Test, ConfigFixture {
  gw::SslLibrary ssl;
  SslPage* page = nullptr;
  void SetUp() override {
    g_server_cert = g_signed_cert = 0;
    g_generated.clear();
    ssl.sslServerCertExists = ServerCert;
    ssl.sslSignedCertExists = SignedCert;
    ssl.sslGenerateCertificate = Generate;
    program.ssl = &ssl;
    page = static_cast<SslPage*>(&sheet.AddPage(std::make_unique<SslPage>(sheet, program)));
  }
  std::string SslIni(const char* key) const {
    return platform::GetProfileString(dir.file("SSL.INI"), "SSL", key, "<absent>");
  }
};

TEST_F(SslPageTest, StatusFollowsTheCertificate) {
  sheet.Open();
  EXPECT_FALSE((*page)["request"].visible);
  EXPECT_EQ((*page)["line2"].label.rfind("2. SSL/TLS (HTTPS) support has not been enabled", 0), 0u);
  g_server_cert = 1;
  page->UpdateStatus();
  EXPECT_TRUE((*page)["request"].visible);
  EXPECT_TRUE(program.server_cert_present);
  EXPECT_EQ((*page)["line3"].label.rfind("3. The current server certificate has not been signed", 0), 0u);
  g_signed_cert = 1;
  page->UpdateStatus();
  EXPECT_EQ((*page)["line3"].label, "");
}

TEST_F(SslPageTest, GeneratingChecksTheFieldsAndScramblesWithTheHostName) {
  sheet.Open();
  host.dialogs.push_back([](Dialog& d) {
    for (auto [id, v] : {std::pair{"host", "gw.example"}, {"email", "a@b"}, {"company", "Co"},
                         {"country", "DE"}, {"password", "s3cret"}, {"password2", "other"}}) {
      d.Type(id, v);
    }
    d.Type("company", "");
    d.Press("ok");
    d.Type("company", "Co");
    d.Press("ok");
    d.Type("password2", "s3cret");
    d.Press("ok");
  });
  page->Press("generate");
  ASSERT_EQ(host.shown.size(), 2u);
  EXPECT_EQ(host.shown[0].text, "Company or Organization Name: Field is required");
  EXPECT_EQ(host.shown[1].text, "Passwords must match");
  EXPECT_EQ(g_generated, (std::vector<std::string>{"DE", "", "", "Co", "", "gw.example", "a@b", "s3cret"}));
  EXPECT_EQ(SslIni("Host"), "gw.example");
  EXPECT_EQ(SslIni("State"), "");
  EXPECT_EQ(gw::UnscramblePassword("gw.example", SslIni("Password")), "s3cret");
  EXPECT_TRUE((*page)["request"].visible);
  // A second generation asks first; No keeps everything.
  g_generated.clear();
  host.answers = {Answer::kNo};
  page->Press("generate");
  EXPECT_TRUE(g_generated.empty());
  // A new host name re-scrambles the password with it.
  host.answers = {Answer::kYes};
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_EQ(d["password"].text, "s3cret");
    d.Type("host", "new.example");
    d.Press("ok");
  });
  page->Press("generate");
  EXPECT_EQ(gw::UnscramblePassword("new.example", SslIni("Password")), "s3cret");
}

TEST(DebugLogsPageTest, SwitchesWriteYesOrDelete) {
  ConfigFixture f;
  f.WriteIni("[GORVAN]\r\nDebug=Yes\r\n");
  f.WriteFile("VARSK.INI", "[VARSK]\r\nDebug=1\r\n");
  auto& page = f.sheet.AddPage(std::make_unique<DebugLogsPage>(f.sheet, f.program));
  f.sheet.Open();
  EXPECT_TRUE(page["gateway"].checked);
  EXPECT_FALSE(page["relay"].checked);
  EXPECT_TRUE(page["gprs"].checked);
  page.Click("gateway");
  page.Click("relay");
  EXPECT_EQ(f.program.changed, 1);
  ASSERT_TRUE(f.sheet.Apply());
  EXPECT_EQ(f.program.changes_applied, 0);
  EXPECT_EQ(f.Ini("Debug"), "<absent>");
  EXPECT_EQ(platform::GetProfileString(f.dir.file("PLENKO.INI"), "PLENKO", "Debug", "-"), "Yes");
  EXPECT_EQ(platform::GetProfileString(f.dir.file("VARSK.INI"), "VARSK", "Debug", "-"), "Yes");
}

// The relay's switch is the relay's change alone: Apply offers a running
// relay's restart (Yes restarts it, No leaves it be) and not the gateway's;
// Cancel asks before the switch is lost. A relay that does not run is not
// asked about, nor is one whose switch the apply leaves as it was.
TEST(DebugLogsPageTest, TheRelaysSwitchOffersTheRunningRelaysRestart) {
  ConfigFixture f;
  int active = 1;
  int restarts = 0;
  f.program.relay_service = [&] {
    RelayServiceOps ops;
    ops.is_active = [&] { return active; };
    ops.restart = [&] { ++restarts; };
    return ops;
  };
  auto& page = f.sheet.AddPage(std::make_unique<DebugLogsPage>(f.sheet, f.program));
  f.sheet.Open();
  page.Click("relay");
  EXPECT_EQ(f.program.changed, 0);
  EXPECT_TRUE(f.sheet.apply_enabled());
  EXPECT_NE(f.sheet.QuerySiblings(kQueryChanged), 0);
  const std::vector<std::string> asked = {gw::accounts::kRelayRestartQuestion};
  const struct {
    const char* name;
    int active;
    bool click;
    Answer answer;
    std::vector<std::string> shown;
    int restarts;
  } applies[] = {
      {"ticked, Yes", 1, false, Answer::kYes, asked, 1},
      {"left as it was", 1, false, Answer::kYes, {}, 1},
      {"unticked, No", 1, true, Answer::kNo, asked, 1},
      {"relay not running", 0, true, Answer::kYes, {}, 1},
  };
  for (const auto& a : applies) {
    SCOPED_TRACE(a.name);
    active = a.active;
    if (a.click) page.Click("relay");
    f.host.answers = {a.answer};
    ASSERT_TRUE(f.sheet.Apply());
    EXPECT_EQ(f.host.TakeTexts(), a.shown);
    EXPECT_EQ(restarts, a.restarts);
    EXPECT_EQ(f.program.changes_applied, 0);
    EXPECT_EQ(f.sheet.QuerySiblings(kQueryChanged), 0);
  }
  EXPECT_EQ(platform::GetProfileString(f.dir.file("PLENKO.INI"), "PLENKO", "Debug", "-"), "Yes");
}

}  // namespace
}  // namespace gorvan
