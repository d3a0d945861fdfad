#include "accounts/relay_config_vasp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/relay_accounts.h"
#include "accounts/relay_config_test_support.h"

namespace gw::accounts {
namespace {

using platform::ui::Answer;
using platform::ui::Dialog;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct VaspPageTest : ::testing::Test, RelayConfigFixture {
  RelayVaspPage* page = nullptr;
  VaspPageTest() {
    context->mail_accounts = [] { return std::vector<std::string>{"shop", "bank"}; };
  }
  void Open() {
    page = static_cast<RelayVaspPage*>(
        &sheet.AddPage(std::make_unique<RelayVaspPage>(sheet, context)));
    sheet.Open();
  }
  RelayVaspPage& p() { return *page; }
  std::string Vasp(const std::string& account, const std::string& key) const {
    return platform::GetProfileString(dir.file("VASPIN/" + account + "/VASP.INI"), "VASP", key,
                                      "<absent>");
  }
  int32_t Balance(const std::string& account) const {
    return AdjustVaspCredit(*context, account, nullptr, 0, true);
  }
  static void AddAccount(const std::string& name) {
    RecordBytes r(VASP_ACCOUNT_RECORD_SIZE, 0);
    SetTextField(r.data(), vasp_account::kName, name);
    ASSERT_TRUE(VASPAddUser(r.data()));
  }
  void MakeRoute(const std::string& name, const std::string& protocol) {
    ::mkdir(dir.file("VASPOUT").c_str(), 0755);
    ::mkdir(dir.file("VASPOUT/" + name).c_str(), 0755);
    WriteFile("VASPOUT/" + name + "/VASP.INI", "[VASP]\r\nProtocol=" + protocol + "\r\n");
  }
};

TEST_F(VaspPageTest, CreditFileOperations) {
  std::string message;
  EXPECT_EQ(AdjustVaspCredit(*context, "InternalSys", &message, 5, false), kVaspCreditInternal);
  EXPECT_EQ(AdjustVaspCredit(*context, "shop", &message, 5, false), kVaspCreditNoLimit);
  EXPECT_FALSE(HasVaspCreditFile(*context, "shop"));
  ASSERT_TRUE(CreateVaspCreditFile(*context, "shop"));
  EXPECT_EQ(ReadFile("VASPIN/shop/MMS.CTR"), "");  // empty: balance 0
  EXPECT_EQ(Balance("shop"), 0);
  EXPECT_EQ(AdjustVaspCredit(*context, "shop", &message, -100, false), 100);
  ASSERT_TRUE(CreateVaspCreditFile(*context, "shop"));  // keeps the balance
  EXPECT_EQ(Balance("shop"), 100);
  EXPECT_EQ(AdjustVaspCredit(*context, "shop", &message, 101, true), -1);
  EXPECT_EQ(message, "VASP Account shop:  credit limit exceeded.");
  EXPECT_EQ(Balance("shop"), 100);  // a check writes nothing
  EXPECT_TRUE(DeleteVaspCreditFile(*context, "shop"));
  EXPECT_EQ(Balance("shop"), kVaspCreditNoLimit);
  EXPECT_EQ(VaspInDirectoryOf(*context, "../x"), dir.path() + "/VASPIN/.._x/");
}

TEST_F(VaspPageTest, NewAccountWritesRecordCreditAndKeys) {
  MakeRoute("mm7out", "MM7");
  MakeRoute("mm4out", "mm4");
  Open();
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_TRUE(d["mm7"].checked && d["mm4"].checked && d["mm1"].checked);
    EXPECT_EQ(d["version"].SelectedText(), "5.3.0");
    EXPECT_EQ(d["schema"].SelectedText(), "REL-5-MM7-1-2");
    EXPECT_EQ(d["routing"].SelectedText(), "Standard MMS Delivery");
    EXPECT_EQ(d["ack_route"].items, (std::vector<std::string>{"(Default)", "mm4out"}));
    EXPECT_TRUE(d["ack_route"].enabled);
    d.Type("name", "shop");
    d.Type("description", "Web shop");
    d.SetChecked("mm1", false);
    d.Type("sender", "1234");
    d.SetChecked("override", false);
    d.SelectText("ack_route", "mm4out");
    d.SelectText("version", "6.1.0");
    d.SelectText("schema", "REL-6-MM7-1-1");
    d.SetChecked("strip", true);
    d.SelectText("routing", "Route via MM7");
    d.SelectText("mm7_route", "mm7out");
    d.SetChecked("credit", true);
    d.Type("credits_add", "100");
    d.SetChecked("limits", true);
    d.Type("day_limit", "10");
    // All bits set: no limit, as the relay reads it.
    d.Type("month_limit", "4294967295");
    d.Press("ok");
  });
  p().Press("add");
  EXPECT_EQ(p()["accounts"].items, std::vector<std::string>{"shop\tWeb shop"});
  EXPECT_EQ(Balance("shop"), 100);
  RecordBytes r(VASP_ACCOUNT_RECORD_SIZE);
  ASSERT_TRUE(VASPFindUserRecord("shop", r.data()));
  EXPECT_EQ(r[vasp_account::kAllowMm7.offset], 1);
  EXPECT_EQ(r[vasp_account::kAllowMm1.offset], 0);
  EXPECT_EQ(r[vasp_account::kAllowMm1Copy.offset], 0);
  EXPECT_EQ(r[vasp_account::kSenderOverrideBlocked.offset], 1);
  EXPECT_EQ(GetU32Field(r.data(), vasp_account::kMessagesPerDay), 10u);
  EXPECT_EQ(GetU32Field(r.data(), vasp_account::kMessagesPerMonth), 4294967295u);
  const char* want[][2] = {
      {"MMSRouting", "mm7out"},
      {"MM4AckRoute", "mm4out"},
      {"MM7Version", "6.1.0"},
      {"MM7Schema", "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-1"},
      {"StripWhiteSpace", "Yes"}};
  for (auto& w : want) EXPECT_EQ(Vasp("shop", w[0]), w[1]) << w[0];

  // Reopened: the stored choices show; the defaults remove the keys; unticking
  // the credit box removes the credit file.
  p().Select("accounts", {0});
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_EQ(d["balance"].label, "100 credits");
    EXPECT_FALSE(d["override"].checked);
    EXPECT_EQ(d["mm7_route"].SelectedText(), "mm7out");
    EXPECT_EQ(d["schema"].SelectedText(), "REL-6-MM7-1-1");
    d.SelectText("version", "5.3.0");
    d.SelectText("schema", "REL-5-MM7-1-2");
    d.SetChecked("mm4", false);
    d.SelectText("routing", "Forward to E-Mail Address");
    d.Type("email", "ops@example.com");
    d.SetChecked("credit", false);
    d.Press("ok");
  });
  p().Press("edit");
  const char* after[][2] = {{"MMSRouting", "ops@example.com"},
                            {"MM4AckRoute", "<absent>"},
                            {"MM7Version", "<absent>"},
                            {"MM7Schema", "<absent>"}};
  for (auto& w : after) EXPECT_EQ(Vasp("shop", w[0]), w[1]) << w[0];
  EXPECT_FALSE(HasVaspCreditFile(*context, "shop"));
}

TEST_F(VaspPageTest, StoredRoutingAndSchemaChoices) {
  MakeRoute("mm7out", "MM7");
  struct Case {
    const char* ini;
    const char* routing;
    const char* schema;
    const char* version;
  } cases[] = {
      {"MMSRouting=~MMSIN\r\n", "Receive to MMS-IN Directory", "REL-5-MM7-1-2", "5.3.0"},
      {"MMSRouting=localuser:BANK\r\n", "Route to Local User", "REL-5-MM7-1-2", "5.3.0"},
      {"MMSRouting=localuser:gone\r\n", "Receive to MMS-IN Directory", "REL-5-MM7-1-2", "5.3.0"},
      {"MMSRouting=unknown\r\nMM7Version=7.0.0\r\n", "Standard MMS Delivery", "REL-5-MM7-1-2",
       "7.0.0"},
      {"MM7Schema=urn:example:mm7\r\n", "Standard MMS Delivery", "(Custom)", "5.3.0"},
  };
  AddAccount("shop");
  Open();
  p().Select("accounts", {0});
  for (const auto& c : cases) {
    ::mkdir(dir.file("VASPIN").c_str(), 0755);
    ::mkdir(dir.file("VASPIN/shop").c_str(), 0755);
    WriteFile("VASPIN/shop/VASP.INI", std::string("[VASP]\r\n") + c.ini);
    host.dialogs.push_back([&](Dialog& d) {
      EXPECT_EQ(d["routing"].SelectedText(), c.routing) << c.ini;
      EXPECT_EQ(d["schema"].SelectedText(), c.schema) << c.ini;
      EXPECT_EQ(d["version"].SelectedText(), c.version) << c.ini;
      d.Press("ok");
    });
    p().Press("edit");
  }
  // A custom schema is left as it was; the added version is kept.
  EXPECT_EQ(Vasp("shop", "MM7Schema"), "urn:example:mm7");
}

TEST_F(VaspPageTest, RefusalsRenameAndDelete) {
  AddAccount("shop");
  AddAccount("bank");
  Open();
  EXPECT_EQ(p()["accounts"].items, (std::vector<std::string>{"bank\t", "shop\t"}));
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"", "Account Name: Field is required!"},
      {"BANK", "User Account BANK is already defined."},
      {"x\r\n",
       "The setting Account Name cannot be saved: its value must not contain line breaks."}};
  p().Select("accounts", {1});
  for (const auto& c : cases) {
    host.dialogs.push_back([&](Dialog& d) {
      d.Type("name", c.name);
      d.Press("ok");
      EXPECT_FALSE(d.ended());
    });
    p().Press("edit");
    EXPECT_EQ(host.last(), c.message);
  }
  // Renaming moves the directory with its counters, credit and settings.
  ASSERT_TRUE(CreateVaspCreditFile(*context, "shop"));
  WriteFile("VASPIN/shop/2026.QTA", "x");
  host.dialogs.push_back([](Dialog& d) {
    d.Type("name", "store");
    d.Press("ok");
  });
  p().Press("edit");
  EXPECT_FALSE(Exists(dir.file("VASPIN/shop")));
  EXPECT_TRUE(Exists(dir.file("VASPIN/store/MMS.CTR")));
  EXPECT_TRUE(Exists(dir.file("VASPIN/store/2026.QTA")));
  EXPECT_EQ(p()["accounts"].items, (std::vector<std::string>{"bank\t", "store\t"}));
  p().Select("accounts", {0, 1});
  host.answers = {Answer::kYes};
  p().Press("delete");
  EXPECT_EQ(host.last(), "Delete 2 accounts?");
  EXPECT_TRUE(p()["accounts"].items.empty());
  EXPECT_FALSE(Exists(dir.file("VASPIN/store")));
}

TEST_F(VaspPageTest, SslRequiredOnlyWithACertificate) {
  for (bool cert : {false, true}) {
    RelayConfigFixture f;
    f.context->server_cert_present = cert;
    auto& page = static_cast<RelayVaspPage&>(
        f.sheet.AddPage(std::make_unique<RelayVaspPage>(f.sheet, f.context)));
    f.sheet.Open();
    EXPECT_EQ(page["ssl_required"].visible, cert);
    page.Click("ssl_required");
    ASSERT_TRUE(f.sheet.Apply());
    EXPECT_EQ(f.Ini("MM7SSLRequired"), cert ? "Yes" : "<absent>");
  }
}

}  // namespace
}  // namespace gw::accounts
