#include "config/mms_settings_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "config/config_test_support.h"

namespace gorvan {
namespace {

using platform::ui::Dialog;

TEST(MmsSettingsDialogTest, RoutingReadBackAndWritten) {
  ConfigFixture f;
  std::filesystem::create_directories(f.dir.file("VASPOUT/hub"));
  f.WriteFile("VASPOUT/hub/VASP.INI", "[VASP]\r\nProtocol=mm7\r\n");
  {
    void* h = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE));
    SmsAccountRecord smtp{}, plain{};
    std::strcpy(smtp.name, "mailer");
    smtp.EnableSmtpLogin = 1;
    std::strcpy(plain.name, "bob");
    SMSAddUser(h, &smtp);
    SMSAddUser(h, &plain);
    SMSCloseUserFile(h);
  }
  struct Case {
    const char* stored;
    const char* selected;
    const char* written;  // MMSRouting after OK without changes
  } cases[] = {
      {"localuser:bob", "Receive to MMS-IN Directory", "<absent>"},  // bob may not use SMTP
      {"LocalUser:mailer", "Route to Local User:", "localuser:mailer"},
      {"ops@example.com", "Forward to E-Mail Address", "ops@example.com"},
      {"hub", "Route via MM7", "hub"},
      {"nowhere", "Receive to MMS-IN Directory", "<absent>"},
  };
  for (const auto& c : cases) {
    f.WriteIni(std::string("[Modem - COM1:]\r\nMMSRouting=") + c.stored +
               "\r\nMMSURL=mms.example/x\r\nAPN=old\r\nUseDial=Yes\r\n");
    MmsSettingsDialog d(f.program, "COM1:");
    std::string selected;
    f.host.dialogs.push_back([&](Dialog& dlg) {
      selected = dlg["routing"].SelectedText();
      dlg.Press("ok");
    });
    ASSERT_EQ(f.host.RunDialog(d), 1);
    EXPECT_EQ(selected, c.selected) << c.stored;
    EXPECT_EQ(f.Ini("Modem - COM1:", "MMSRouting"), c.written) << c.stored;
  }
  // The scheme is dropped from the URL; an address without '@' is dropped.
  MmsSettingsDialog d(f.program, "COM1:");
  f.host.dialogs.push_back([](Dialog& dlg) {
    dlg.Type("url", "HTTP://mmsc.example/mms");
    dlg.SelectText("routing", "Forward to E-Mail Address");
    dlg.Type("email", "not-an-address");
    dlg.SetChecked("use_dial", false);
    dlg.Press("ok");
  });
  ASSERT_EQ(f.host.RunDialog(d), 1);
  EXPECT_EQ(f.Ini("Modem - COM1:", "MMSURL"), "mmsc.example/mms");
  EXPECT_EQ(f.Ini("Modem - COM1:", "MMSRouting"), "<absent>");
  if (!d["use_dial"].checked) {
    EXPECT_EQ(f.Ini("Modem - COM1:", "UseDial"), "No");
    EXPECT_EQ(f.Ini("Modem - COM1:", "APN"), "<absent>");
  }
  EXPECT_EQ(ShowMmsSettingsDialog(f.program, ""), 0);
}

TEST(MmsSettingsDialogTest, ConnectionTestAndTheConnectionKeys) {
  ConfigFixture f;
  f.WriteIni("[GORVAN]\r\nModem1=COM1:\r\n");
  std::vector<std::string> calls;
  std::vector<int> cids;
  int dial_result = 0;
  bool allocatable = true;
  static int token;
  WspOps ops;
  ops.allocate = [&](const std::string& m, unsigned) -> void* {
    calls.push_back("allocate " + m);
    return allocatable ? &token : nullptr;
  };
  ops.release = [&](void*) { calls.push_back("release"); };
  ops.dial = [&](const std::string& c, const std::string& apn, const std::string&, const std::string&,
                 const std::string& g) {
    calls.push_back("dial " + c + " " + apn + " " + g);
    return dial_result;
  };
  ops.hang_up = [&](const std::string&) { calls.push_back("hangup"); };
  ops.error_string = [](unsigned code) { return "text of " + std::to_string(code); };
  ops.cid_for_apn = [&](const std::string&, const std::string&, int) {
    int v = cids.empty() ? 1 : cids.front();
    if (!cids.empty()) cids.erase(cids.begin());
    return v;
  };
  ops.update_init_strings = [](const std::string&, const std::string&) { return 0; };

  struct Case {
    std::vector<int> cids;
    int dial;
    bool allocatable;
    std::vector<std::string> boxes;  // in order
  } cases[] = {
      {{1}, 0, true, {"Connection Test OK!"}},
      {{0, 5, 7}, 633, true,
       {"Warning:  Modem is not responding properly to GPRS commands.  Testing will continue.",
        "Connection Failed\r\nRAS Error 633\r\ntext of 633"}},
      {{0, 0}, 1, true,
       {"Warning:  Modem is not responding to GPRS commands.  Testing will continue.",
        "Unable to connect to WAP Gateway"}},
      {{1}, 0, false, {"Unable to allocate modem, modem in use by TirzelSMS"}},
  };
  for (const auto& c : cases) {
    cids = c.cids;
    dial_result = c.dial;
    allocatable = c.allocatable;
    calls.clear();
    f.host.shown.clear();
    f.WriteIni("[GORVAN]\r\nModem1=COM1:\r\n");
    MmsSettingsDialog d(f.program, "COM1:", ops);
    f.host.dialogs.push_back([&](Dialog& dlg) {
      dlg.SetChecked("use_dial", true);
      dlg.Press("test");  // no connection chosen yet
      dlg.SelectText("connection", "Modem: COM1:");
      EXPECT_TRUE(dlg["apn"].enabled);
      EXPECT_EQ(dlg["modem"].SelectedText(), "(none)");
      dlg.SelectText("modem", "COM1:");
      dlg.Type("wap_gateway", " 010.0.0.001 ");
      dlg.Type("apn", "internet");
      dlg.Press("test");
      dlg.Press("ok");
    });
    ASSERT_EQ(f.host.RunDialog(d), 1);
    std::vector<std::string> boxes;
    for (size_t i = 1; i < f.host.shown.size(); ++i) boxes.push_back(f.host.shown[i].text);
    EXPECT_EQ(f.host.shown.at(0).text, "Network Connection: Field is required!");
    EXPECT_EQ(boxes, c.boxes);
    if (c.allocatable) {
      EXPECT_EQ(calls.front(), "allocate COM1:");
      EXPECT_EQ(calls.back(), "release");
      EXPECT_NE(std::find(calls.begin(), calls.end(), "dial Modem: COM1: internet 10.0.0.1"), calls.end());
    }
  }
  const char* want[][2] = {{"UseDial", "Yes"},        {"WAPGatewayIP", "10.0.0.1"}, {"DialUpProfile", "Modem: COM1:"},
                           {"UseModem", "COM1:"},     {"APN", "internet"},          {"APNLogin", "<absent>"}};
  for (auto& w : want) EXPECT_EQ(f.Ini("Modem - COM1:", w[0]), w[1]) << w[0];
}

}  // namespace
}  // namespace gorvan
