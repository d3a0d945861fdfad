#include "accounts/relay_config_general.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "accounts/relay_config_test_support.h"

namespace gw::accounts {
namespace {

using platform::ui::Answer;
using platform::ui::Dialog;

struct GeneralPageTest : ::testing::Test, RelayConfigFixture {
  RelayGeneralPage* page = nullptr;
  void Open() {
    page = static_cast<RelayGeneralPage*>(
        &sheet.AddPage(std::make_unique<RelayGeneralPage>(sheet, context)));
    sheet.Open();
  }
  RelayGeneralPage& p() { return *page; }
  // The converters as a Linux install has them: ImageMagick on the search
  // path, the AMR converter beside the programs.
  void MakeConverters() {
    ::mkdir(dir.file("AudioBin").c_str(), 0755);
    std::filesystem::copy_file(std::string(GW_OUT_DIR) + "/AudioBin/converter",
                               dir.file("AudioBin/converter"));
  }
};

struct Want {
  const char* key;
  const char* value;
};

TEST_F(GeneralPageTest, EmptySettingsShowDefaultsAndSaveEveryKey) {
  MakeConverters();
  Open();
  struct Shown {
    const char* id;
    const char* text;
  } shown[] = {{"web_port", "80"}, {"smtp_port", "25"},    {"sms_per_email", "1"},
               {"pop3_port", ""},  {"retry_attempts", ""}, {"relay_host", ""}};
  for (const auto& s : shown) EXPECT_EQ(p()[s.id].text, s.text) << s.id;
  EXPECT_FALSE(p()["smtp_auth"].checked);
  EXPECT_TRUE(p()["delivery_reports"].checked);
  EXPECT_TRUE(p()["convert"].checked);
  EXPECT_TRUE(p()["smart_mailer"].checked);
  EXPECT_FALSE(p()["relay_host"].enabled);
  EXPECT_FALSE(p()["pop3"].checked);
  EXPECT_FALSE(p()["web_port_ssl"].visible);
  EXPECT_EQ(p()["scale"].SelectedText(), "Screen Size");
  EXPECT_EQ(p()["ip_address"].items,
            (std::vector<std::string>{kAllAddresses, "192.0.2.7", "10.0.0.1"}));
  EXPECT_FALSE(p().changed());  // filling the page is no change

  p().Type("host_name", "mms.example");
  EXPECT_TRUE(p().changed());
  EXPECT_EQ(sheet.QuerySiblings(kRelayQueryChanged), 1);
  p().SetChecked("smart_mailer", false);
  p().Type("relay_host", "smtp.example");
  p().SetChecked("pop3", true);
  EXPECT_EQ(p()["pop3_port"].text, "110");
  p().Type("smtp_port", "");  // empty: the default port
  ASSERT_TRUE(p().Select("scale", {1}));
  p().SelectText("ip_address", "10.0.0.1");
  p().SetChecked("retry", true);
  EXPECT_EQ(p()["retry_attempts"].text, "2");
  EXPECT_EQ(p()["retry_delay"].text, "15");
  ASSERT_TRUE(sheet.Apply());
  EXPECT_FALSE(p().changed());
  const Want want[] = {{"WebPort", "80"},           {"WebPortSSL", "<absent>"},
                       {"SMTPPort", "25"},          {"RelayHost", "smtp.example"},
                       {"HostName", "mms.example"}, {"DomainName", ""},
                       {"SMTPRequireAuth", "No"},   {"EnableDeliveryNotification", "Yes"},
                       {"ConvertImages", "Yes"},    {"ConvertScaleToScreen", "No"},
                       {"SMSEMail", "No"},          {"SMSDomainName", ""},
                       {"SMSPerEMail", "1"},        {"IPAddress", "10.0.0.1"},
                       {"POP3Port", "110"},         {"NotifyRetryAttempts", "2"},
                       {"NotifyRetryDelay", "15"}};
  for (const auto& w : want) EXPECT_EQ(Ini(w.key), w.value) << w.key;
}

TEST_F(GeneralPageTest, StoredValuesAndWhatUntickingDeletes) {
  context->server_cert_present = true;
  WriteIni(
      "[PLENKO]\r\nWebPort=0\r\nWebPortSSL=443\r\nSMTPPort=0\r\nSMSPerEMail=0\r\nPOP3Port=1110\r\n"
      "NotifyRetryAttempts=3\r\nNotifyRetryDelay=20\r\nRelayHost=mx.example\r\nIPAddress=192.0.2."
      "7\r\n"
      "ConvertImages=No\r\nConvertScaleToScreen=No\r\nHostName=h\r\n");
  Open();
  EXPECT_EQ(p()["web_port"].text, "");  // no 80 beside a shown HTTPS port
  EXPECT_EQ(p()["web_port_ssl"].text, "443");
  EXPECT_EQ(p()["smtp_port"].text, "25");
  EXPECT_EQ(p()["sms_per_email"].text, "1");
  EXPECT_EQ(p()["ip_address"].SelectedText(), "192.0.2.7");
  EXPECT_FALSE(p()["smart_mailer"].checked);
  EXPECT_TRUE(p()["relay_host"].enabled);
  EXPECT_FALSE(p()["convert"].enabled);  // no converter programs
  p().SelectText("ip_address", "192.0.2.7");
  EXPECT_FALSE(p().changed());  // the stored choice again
  p().SetChecked("pop3", false);
  p().SetChecked("retry", false);
  p().SetChecked("smart_mailer", true);
  p().SelectText("ip_address", kAllAddresses);
  ASSERT_TRUE(sheet.Apply());
  const Want want[] = {{"WebPort", ""},
                       {"WebPortSSL", "443"},
                       {"POP3Port", "<absent>"},
                       {"NotifyRetryAttempts", "<absent>"},
                       {"NotifyRetryDelay", "20"},
                       {"RelayHost", ""},
                       {"IPAddress", "<absent>"},
                       {"ConvertImages", "No"},  // not written without the converters
                       {"ConvertScaleToScreen", "No"}};
  for (const auto& w : want) EXPECT_EQ(Ini(w.key), w.value) << w.key;
}

// A port typed as 0 is taken as an empty field: the web ports are saved
// empty, SMTP as its default 25, POP3 deleted.
TEST_F(GeneralPageTest, PortsTypedAsZeroAreSavedAsEmpty) {
  context->server_cert_present = true;
  struct Case {
    const char* web;
    const char* ssl;
    const char* saved_web;
    const char* saved_ssl;
  } cases[] = {
      {"0", "443", "", "443"}, {"80", "0", "80", ""}, {"0", "0", "", ""}, {"00", "", "", ""}};
  WriteIni("[PLENKO]\r\nHostName=h\r\nPOP3Port=110\r\n");
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.web) + " " + c.ssl);
    p().Type("web_port", c.web);
    p().Type("web_port_ssl", c.ssl);
    p().Type("smtp_port", "0");
    p().Type("pop3_port", "0");
    ASSERT_TRUE(sheet.Apply()) << host.last();
    EXPECT_EQ(Ini("WebPort"), c.saved_web);
    EXPECT_EQ(Ini("WebPortSSL"), c.saved_ssl);
    EXPECT_EQ(Ini("SMTPPort"), "25");
    EXPECT_EQ(Ini("POP3Port"), "<absent>");
  }
}

TEST_F(GeneralPageTest, RefusalsKeepThePageAndWriteNothing) {
  context->server_cert_present = true;
  struct Case {
    const char* web;
    const char* ssl;
    bool service;
    const char* host;
    bool sms;
    const char* sms_domain;
    const char* message;
  } cases[] = {
      {"8080", "08080", false, "h", false, "", "HTTPS Port Number: Port numbers must be unique"},
      {"abc", "443", false, "h", false, "", "HTTP Port Number: Invalid Port Number (0 to 65535)"},
      {"80", "70000", false, "h", false, "", "HTTPS Port Number: Invalid Port Number (0 to 65535)"},
      {"80", "443", true, "", false, "",
       "A local host name must be defined to activate the PLENKO gateway."},
      {"80", "443", false, "h", true, "",
       "A domain name for SMS e-mail messages must be defined to enable e-mail to SMS support."},
      {"80", "443", false, "H.example", true, "h.EXAMPLE",
       "The domain name for SMS e-mail messages must be different from the host name and MMS "
       "E-mail "
       "domain."},
      {"80", "443", false, "h", true, "mms.example",  // the MMS e-mail domain
       "The domain name for SMS e-mail messages must be different from the host name and MMS "
       "E-mail "
       "domain."},
      {"80", "443", false, "h\r\nWebPort=1", false, "",
       "The setting Local Host Name or IP Address cannot be saved: its value must not contain "
       "line breaks."},
  };
  WriteIni("[PLENKO]\r\nDomainName=MMS.example\r\n");
  Open();
  for (const auto& c : cases) {
    p().Type("web_port", c.web);
    p().Type("web_port_ssl", c.ssl);
    p().SetChecked("service", c.service);
    p().Type("host_name", c.host);
    p().SetChecked("sms_email", c.sms);
    p().Type("sms_domain", c.sms_domain);
    EXPECT_FALSE(sheet.Apply()) << c.message;
    EXPECT_EQ(host.last(), c.message);
    EXPECT_EQ(host.shown.back().caption, kRelayConfigCaption);
    EXPECT_EQ(Ini("WebPort"), "<absent>") << c.message;
    EXPECT_TRUE(service_calls.empty());
  }
}

// The box says whether the relay is to run. A relay that runs (as the
// service or started by hand) is restarted the way it runs only when the page
// changed and the user says yes; it is never turned into a service unasked.
TEST_F(GeneralPageTest, SavingSetsTheRelayService) {
  const std::string question =
      "Configuration changes have been applied, do you wish to restart the PLENKO service for the "
      "changes to take effect?";
  struct Case {
    bool active;
    bool ticked;
    bool change;  // an edit of a field besides the box
    Answer answer;
    std::vector<std::string> calls;
    bool asked;
  } cases[] = {
      {false, true, false, Answer::kYes, {"install"}, false},
      {true, true, true, Answer::kYes, {"restart"}, true},
      {true, true, true, Answer::kNo, {}, true},
      {true, true, false, Answer::kYes, {}, false},
      {true, false, false, Answer::kYes, {"stop", "remove"}, false},
      {false, false, true, Answer::kYes, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active " << c.active << ", ticked " << c.ticked
                                      << ", changed " << c.change);
    RelayConfigFixture f;
    f.WriteIni("[PLENKO]\r\nHostName=h\r\n");
    f.service_active = c.active;
    auto& page = static_cast<RelayGeneralPage&>(
        f.sheet.AddPage(std::make_unique<RelayGeneralPage>(f.sheet, f.context)));
    f.sheet.Open();
    EXPECT_EQ(page["service"].checked, c.active);
    page.SetChecked("service", c.ticked);
    if (c.change) page.Type("domain_name", "mms.example");
    f.host.answers.push_back(c.answer);
    ASSERT_TRUE(f.sheet.Apply());
    EXPECT_EQ(f.service_calls, c.calls);
    EXPECT_EQ(f.host.last() == question, c.asked) << f.host.last();
  }
}

// The local host name is needed to start the relay from here; beside a
// relay that runs already (the box ticked because it runs), a change of
// another field leaves the page and applies without it.
TEST_F(GeneralPageTest, ALocalHostNameIsDemandedOnlyToStartTheRelay) {
  const std::string demand = "A local host name must be defined to activate the PLENKO gateway.";
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "not running");
    RelayConfigFixture f;
    f.WriteIni("[PLENKO]\r\nWebPort=8080\r\n");
    f.service_active = running;
    auto& page = static_cast<RelayGeneralPage&>(
        f.sheet.AddPage(std::make_unique<RelayGeneralPage>(f.sheet, f.context)));
    f.sheet.AddPage(std::make_unique<platform::ui::Page>(f.sheet, "Other"));
    f.sheet.Open();
    page.SetChecked("service", true);
    page.Type("domain_name", "mms.example");
    f.host.answers = {Answer::kNo};  // no restart
    EXPECT_EQ(f.sheet.Activate(1), running);
    EXPECT_EQ(f.host.last() == demand, !running) << f.host.last();
    EXPECT_EQ(f.sheet.Apply(), running);
    EXPECT_EQ(f.Ini("DomainName"), running ? "mms.example" : "<absent>");
    EXPECT_TRUE(f.service_calls.empty());
  }
}

TEST_F(GeneralPageTest, StatusTimerWarnsOnceAndFollowsTheService) {
  service_active = true;
  Open();
  const std::string web_warning =
      "PLENKO is not active.  HTTP Port number for PLENKO in use by another application.\r\n\r\n"
      "Please change the HTTP Port number on the PLENKO page of this dialog.";
  const std::string smtp_warning =
      "SMTP Port number for PLENKO in use by another application.\r\n\r\nThe PLENKO is unable to "
      "receive any SMTP e-mail messages.";
  p().OnTimer();  // relay not running: no status area
  EXPECT_TRUE(host.shown.empty());
  status = std::vector<uint8_t>{0, 0, 0, 0, 1};
  p().OnTimer();
  p().OnTimer();
  EXPECT_EQ(host.TakeTexts(), std::vector<std::string>{smtp_warning});
  status = std::vector<uint8_t>{0, 0, 1, 0, 1};
  p().OnTimer();
  p().OnTimer();
  EXPECT_EQ(host.TakeTexts(), std::vector<std::string>{web_warning});
  // The service stops: the box follows, unless the user has changed the page.
  service_active = false;
  p().OnTimer();
  EXPECT_FALSE(p()["service"].checked);
  p().Type("domain_name", "x");
  service_active = true;
  p().OnTimer();
  EXPECT_FALSE(p()["service"].checked);
}

TEST_F(GeneralPageTest, AuthorisedSendersDialog) {
  WriteIni(
      "[PLENKO]\r\n[AuthEMail]\r\nUser1=alice@example.com,1\r\nUser3=\r\nUser40=bob@example.com\r\n"
      "[AuthEMailSMS]\r\nUser2=carol@example.com\r\n");
  Open();
  // Cancel writes nothing.
  host.dialogs.push_back([](Dialog& d) {
    d.Type("mms.text", "x@example.com");
    d.Press("mms.add");
    d.Press("cancel");
  });
  p().Press("senders");
  EXPECT_EQ(Ini("AuthEMail", "User3"), "");

  host.dialogs.push_back([this](Dialog& d) {
    EXPECT_EQ(d["mms"].items, (std::vector<std::string>{"alice@example.com,1", "bob@example.com"}));
    EXPECT_EQ(d["sms"].items, std::vector<std::string>{"carol@example.com"});
    d.Type("mms.text", "ALICE@example.com,2");  // replaces the entry of the same sender
    d.Press("mms.add");
    EXPECT_EQ(d["mms"].items, (std::vector<std::string>{"bob@example.com", "ALICE@example.com,2"}));
    EXPECT_EQ(d["mms"].SelectedText(), "ALICE@example.com,2");
    EXPECT_EQ(d["mms.text"].text, "");
    d.Select("mms", {0});
    d.Press("mms.remove");
    EXPECT_EQ(d["mms"].SelectedText(), "ALICE@example.com,2");
    d.Select("sms", {0});
    d.Press("sms.remove");
    d.Type("sms.text", "dave@example.com");
    d.Press("ok");  // the pending text is added first; the dialog stays
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(Ini("AuthEMailSMS", "User1"), "<absent>");
    d.Press("ok");
    EXPECT_EQ(d.result(), 1);
  });
  p().Press("senders");
  const char* keys[][3] = {{"AuthEMail", "User1", "ALICE@example.com,2"},
                           {"AuthEMail", "User2", "<absent>"},
                           {"AuthEMail", "User3", "<absent>"},
                           {"AuthEMail", "User40", "<absent>"},
                           {"AuthEMailSMS", "User1", "dave@example.com"},
                           {"AuthEMailSMS", "User2", "<absent>"}};
  for (auto& k : keys) EXPECT_EQ(Ini(k[0], k[1]), k[2]) << k[0] << k[1];
}

TEST_F(GeneralPageTest, SenderEntryWithALineBreakIsRefused) {
  WriteIni("[AuthEMail]\r\nUser1=keep@example.com\r\n");
  Open();
  host.dialogs.push_back([](Dialog& d) {
    d.Type("mms.text", "evil@example.com\r\nUser2=x");
    d.Press("mms.add");
    d.Press("ok");
    EXPECT_FALSE(d.ended());
  });
  p().Press("senders");
  EXPECT_EQ(host.last(),
            "The setting User2 cannot be saved: its value must not contain line breaks.");
  EXPECT_EQ(Ini("AuthEMail", "User1"), "keep@example.com");
}

}  // namespace
}  // namespace gw::accounts
