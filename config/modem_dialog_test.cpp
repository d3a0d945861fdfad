#include "config/modem_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "config/config_test_support.h"

namespace gorvan {
namespace {

using platform::ui::Dialog;

// A modem on a pseudo terminal: answers each command line from a table
// ("" for a command it ignores); unknown commands get "OK".
class FakeModem {
 public:
  explicit FakeModem(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeModem() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }

 private:
  void Serve() {
    std::string line;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(master_, &c, 1) != 1) continue;
      if (c != '\r') {
        line += c;
        continue;
      }
      std::string answer = "\r\nOK\r\n";
      if (auto it = answers_.find(line); it != answers_.end()) answer = it->second;
      if (!line.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(line);
      }
      line.clear();
      if (!answer.empty()) (void)!::write(master_, answer.data(), answer.size());
    }
  }
  std::map<std::string, std::string> answers_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
};

TEST(ModemTestTest, OutcomesOfTheAtChain) {
  const std::string kError = "\r\nERROR\r\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    const char* pin;
    int result;
    const char* last_box;
  } cases[] = {
      {"pdu", {{"AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n"}}, "", 1, "Modem successfully tested!"},
      {"text only", {{"AT+CMGF=0", kError}}, "", 1, "Modem successfully tested!\r\n\r\nModem supports text messages only."},
      {"bad pin", {{"AT+CPIN=\"1234\"", "\r\n+CME ERROR: 16\r\n"}}, "1234", 0,
       "Invalid PIN --\r\n\r\n\r\n+CME ERROR: 16\r\n"},
      {"no modes", {{"AT+CMGF=0", kError}, {"AT+CMGF=1", kError}, {"AT+CSMS?", kError}}, "", 0,
       "Modem does not support SMS text or PDU mode commands --\r\n\r\n\r\nERROR\r\n"},
      // The modem's own reports around its answer are none of it.
      {"bad pin amid reports",
       {{"AT+CPIN=\"1234\"", "\r\n+CREG: 1\r\n\r\n+CME ERROR: 16\r\n\r\n^RSSI: 9\r\n"}}, "1234", 0,
       "Invalid PIN --\r\n\r\n\r\n\r\n+CME ERROR: 16\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ConfigFixture f;
    FakeModem modem(c.answers);
    ASSERT_FALSE(modem.path().empty());
    EXPECT_EQ(TestModem(f.program, modem.path(), c.pin), c.result) << c.what;
    ASSERT_FALSE(f.host.shown.empty());
    EXPECT_EQ(f.host.shown.front().text, "Initialised modem at 115200 bps") << c.what;
    EXPECT_EQ(f.host.last(), c.last_box) << c.what;
  }
}

TEST(ModemTestTest, NoDeviceIsReported) {
  ConfigFixture f;
  EXPECT_EQ(TestModem(f.program, "Unknown Modem", ""), 0);
  EXPECT_EQ(f.host.last(), "Unable to access modem, ensure that it is powered on and passes diagnostic tests.");
}

TEST(ModemDialogTest, ReadsPendingThenSectionAndReturnsTheChanges) {
  ConfigFixture f;
  f.WriteIni("[GORVAN]\r\nReceiveSMS=Yes\r\n[Modem - COM1:]\r\nPIN=1111\r\nSMSAccess=gprs\r\nReceiveTo=sm\r\n"
             "Route1=a\r\nRoute2=b\r\nRoute3=c\r\n");
  ModemDialog d(f.program, "COM1:\tReceiveSMS=\tPIN=2222");
  f.host.dialogs.push_back([](Dialog& dlg) {
    EXPECT_EQ(dlg["pin"].text, "2222");                    // pending first
    EXPECT_TRUE(dlg["receive"].checked);                   // empty: [GORVAN] ReceiveSMS
    EXPECT_EQ(dlg["access"].SelectedText(), "GPRS");
    EXPECT_EQ(dlg["storage"].SelectedText(), "SIM Card");
    dlg.SetChecked("receive_mms", true);
    dlg.SetChecked("receive", false);                      // MMS then stored as No
    dlg.Select("routes", {1});
    dlg.Press("route_remove");
    dlg.Press("ok");
  });
  ASSERT_EQ(f.host.RunDialog(d), 1);
  EXPECT_EQ(d.result_text(), "COM1:\tPIN=2222\tReceiveSMS=No\tReceiveMMS=No\tRoute2=c\tRoute3=");
  // Unchanged settings give the bare name.
  ModemDialog same(f.program, "COM1:");
  f.host.dialogs.push_back([](Dialog& dlg) {
    dlg.SetChecked("receive", false);
    dlg.Press("ok");
  });
  f.WriteIni("[Modem - COM1:]\r\nReceiveSMS=No\r\nReceiveMMS=No\r\nPIN=1\r\n");
  ASSERT_EQ(f.host.RunDialog(same), 1);
  EXPECT_EQ(same.result_text(), "COM1:");
}

TEST(AddModemDialogTest, OffersModemsNotYetLinkedAndAddsOnlyAfterATest) {
  ConfigFixture f;
  FakeModem modem({});
  f.WriteIni("[Modem Devices]\r\nNokia=" + modem.path() + "\r\nBroken=/nonexistent/tty\r\n");
  AddModemDialog d(f.program, {"COM2:\tPIN=1", "SMPP - x:1"}, [] { return std::vector<std::string>{"COM1:", "COM2:"}; });
  f.host.dialogs.push_back([](Dialog& dlg) {
    EXPECT_EQ(dlg["modems"].items, (std::vector<std::string>{"Nokia", "Broken", "COM1:"}));
    dlg.SelectText("modems", "Broken");
    dlg.Press("test_add");
    EXPECT_FALSE(dlg.ended());  // the test failed: the dialog stays
    dlg.SelectText("modems", "Nokia");
    dlg.Type("pin", "1234");
    dlg.Press("test_add");
  });
  ASSERT_EQ(f.host.RunDialog(d), 1);
  EXPECT_EQ(d.result_text(), "Nokia\tPIN=1234");
  auto commands = modem.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CPIN=\"1234\""), commands.end());
}

}  // namespace
}  // namespace gorvan
