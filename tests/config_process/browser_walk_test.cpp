// gorvan used as a person uses it: headless Chromium walks its pages
// (browser_walk.py) while the real programs run in a fresh program
// directory. The gateway is started by hand, as scripts/run.sh starts it, and
// takes a message before any link exists. The walk sees it running on the
// Service page, has each bad number it types refused with the field named
// and focused, adds an SMPP link whose connection test binds to the npm smpp
// server, adds an SMS user, applies and answers the restart question: the
// hand-started gorvans ends and a new one starts, hands the queued message to
// the SMSC through the new link, and takes a message from the new user over
// HTTP (curl). Screenshots of every page land in the test's output directory
// (GW_WALK_SHOTS_DIR). Shorter walks (typed_while_asked.py,
// typed_and_asked.py) type into fields around a restart question, type a
// speed longer than an account holds, and tick the relay's debug log beside
// a running relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::NodeSmsc;
using testing_support::OutputDirectory;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RelayProcess;
using testing_support::RequestGatewayStop;
using testing_support::RequestRelayStop;
using testing_support::RunCommand;
using testing_support::WaitFor;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct BrowserWalkTest : ::testing::Test {
  platform::TempDir dir, profile;
  std::string shm = "walk" + std::to_string(getpid());

  // The gateway (and relay) that a walk restarted, detached: asked to stop
  // through their status areas until the areas are gone.
  void TearDown() override {
    WaitFor([&] { return !RequestGatewayStop(shm); }, std::chrono::seconds(30));
    WaitFor([&] { return !RequestRelayStop(shm); }, std::chrono::seconds(30));
  }

  // Chromium, its driver and selenium are there.
  static void NeedBrowser() {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: run scripts/setup.sh";
    }
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null"), 0)
        << "python3-selenium is missing: run scripts/setup.sh";
  }

  // Starts gorvan on the program directory; the address of its pages.
  std::string StartGorvan(ProgramProcess& gorvan) {
    gorvan.SetEnv("TIRZEL_SERVICE_MANAGER", "detached");  // never the machine's systemd
    if (!gorvan.Start()) return {};
    if (!WaitFor([&] { return Has(ReadFile(dir.file("GORVAN.URL")), "key="); })) return {};
    std::string url = ReadFile(dir.file("GORVAN.URL"));
    url.erase(url.find_last_not_of("\r\n") + 1);
    return url;
  }

  // Runs typed_and_asked.py in the mode, with the arguments after the
  // driver's port.
  std::string RunTyped(const std::string& mode, const std::string& url,
                       const std::string& more = "") {
    return RunCommand("/usr/bin/python3 '" GW_TYPED_AND_ASKED_SCRIPT "' " + mode + " '" + url +
                      "' '" + profile.path() + "' " + std::to_string(FreePort()) + " " + more +
                      " 2>&1");
  }
};

TEST_F(BrowserWalkTest, HandStartedGatewayRestartedAfterApplyCarriesTheQueuedMessage) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: run scripts/setup.sh";
  }
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null"), 0)
      << "python3-selenium is missing: run scripts/setup.sh";
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  ASSERT_EQ(failure, "") << failure;

  // The program directory: the settings, and the gateway program that a
  // restart runs from there.
  const uint16_t web_port = FreePort();
  std::ofstream(dir.file("GORVAN.INI")) << "[GORVAN]\r\nWebPort=" << web_port << "\r\n";
  std::filesystem::create_symlink(OutputDirectory() + "/gorvans", dir.file("gorvans"));
  ProgramProcess hand("gorvans", dir.path(), shm);
  ASSERT_TRUE(hand.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << hand.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(web_port) + "/";
  const std::string queued =
      Curl("'" + base +
           "?PhoneNumber=447700900124&Text=Queued+before+the+link&User=internalsys&Password=zulk'");
  ASSERT_TRUE(Has(queued, "MessageID=")) << queued;

  ProgramProcess gorvan("gorvan", dir.path(), shm);
  gorvan.SetEnv("TIRZEL_SERVICE_MANAGER", "detached");  // never the machine's systemd
  ASSERT_TRUE(gorvan.Start());
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(dir.file("GORVAN.URL")), "key="); }))
      << gorvan.Output();
  std::string url = ReadFile(dir.file("GORVAN.URL"));
  url.erase(url.find_last_not_of("\r\n") + 1);

  std::filesystem::create_directories(GW_WALK_SHOTS_DIR);
  const std::string walk =
      RunCommand("/usr/bin/python3 '" GW_WALK_SCRIPT "' '" + url + "' " +
                 std::to_string(smsc.port()) + " '" GW_WALK_SHOTS_DIR "' '" + profile.path() +
                 "' " + std::to_string(hand.pid()) + " " + std::to_string(FreePort()) + " 2>&1");
  ASSERT_TRUE(Has(walk, "walk: done")) << walk << "\n--- gorvan:\n" << gorvan.Output();
  int code = -2;
  ASSERT_TRUE(gorvan.WaitExit(&code));
  EXPECT_EQ(code, 0);
  // The restart stopped the gateway started by hand, cleanly.
  code = -2;
  ASSERT_TRUE(hand.WaitExit(&code)) << hand.Output();
  EXPECT_EQ(code, 0) << hand.Output();

  // What the walk wrote.
  const std::string ini = dir.file("GORVAN.INI");
  const std::string link_name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "Modem1", ""), link_name);
  EXPECT_EQ(platform::GetProfileString(ini, link_name, "Password", ""), "link-secret-77");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebAuth", ""), "Yes");
  // The dialog's connection test bound as the link's user.
  auto binds = smsc.Pdus("bind_transmitter");
  ASSERT_FALSE(binds.empty()) << smsc.AllLines();
  EXPECT_EQ(binds.front().Text("system_id"), "gwlink");
  EXPECT_EQ(binds.front().Text("system_type"), "walk");

  // The restarted gateway: the queued message goes out over the new link,
  // and the new user submits.
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") >= 1; })) << smsc.AllLines();
  auto submits = smsc.Pdus("submit_sm");
  EXPECT_EQ(submits[0].Text("destination_addr"), "447700900124");
  EXPECT_EQ(submits[0].Bytes("short_message"), "Queued before the link");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << ReadFile(dir.file("SMSDEBUG.LOG"));
  EXPECT_TRUE(
      Has(Curl("-u walker:wrong '" + base + "?PhoneNumber=447700900123&Text=x'"), "HTTP/1.0 401"));
  const std::string reply = Curl("-u walker:walk-pass '" + base +
                                 "?PhoneNumber=447700900123&Text=Hello+from+the+browser+walk'");
  ASSERT_TRUE(Has(reply, "MessageID=")) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") >= 2; })) << smsc.AllLines();
  submits = smsc.Pdus("submit_sm");
  ASSERT_EQ(submits.size(), 2u) << smsc.AllLines();
  EXPECT_EQ(submits[1].Text("destination_addr"), "447700900123");
  EXPECT_EQ(submits[1].Bytes("short_message"), "Hello from the browser walk");
  // The settings the SMPP dialog's advanced page took once its bad numbers
  // were mended.
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  EXPECT_EQ(platform::GetProfileString(dir.file("GORVAN.INI"), link, "SourceTON", ""), "1");
  EXPECT_EQ(platform::GetProfileString(dir.file("GORVAN.INI"), link, "KeepAlive", ""), "30");
  EXPECT_EQ(submits[1].Number("source_addr_ton"), 1);
}

// Beside a gateway started by hand, text typed into the Web page in the
// moment between Apply's answer and the restart question that follows it
// (typed_while_asked.py; the page holds the question's notice back until
// the typing is in) is still in its field once the question is answered,
// with Apply enabled, and a second Apply writes it.
TEST_F(BrowserWalkTest, TextTypedBeforeTheRestartQuestionIsKept) {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: run scripts/setup.sh";
  }
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null"), 0)
      << "python3-selenium is missing: run scripts/setup.sh";
  const uint16_t web_port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:2775";
  std::ofstream(dir.file("GORVAN.INI"))
      << "[GORVAN]\r\nWebPort=" << web_port << "\r\nModem1=" << link << "\r\n[" << link
      << "]\r\nUserName=gw\r\n";
  std::filesystem::create_symlink(OutputDirectory() + "/gorvans", dir.file("gorvans"));
  ProgramProcess hand("gorvans", dir.path(), shm);
  ASSERT_TRUE(hand.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << hand.Output();

  ProgramProcess gorvan("gorvan", dir.path(), shm);
  gorvan.SetEnv("TIRZEL_SERVICE_MANAGER", "detached");
  ASSERT_TRUE(gorvan.Start());
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(dir.file("GORVAN.URL")), "key="); }))
      << gorvan.Output();
  std::string url = ReadFile(dir.file("GORVAN.URL"));
  url.erase(url.find_last_not_of("\r\n") + 1);
  const std::string run =
      RunCommand("/usr/bin/python3 '" GW_TYPED_SCRIPT "' '" + url + "' '" + profile.path() + "' " +
                 std::to_string(FreePort()) + " 20001 2>&1");
  ASSERT_TRUE(Has(run, "typed: done")) << run << "\n--- gorvan:\n" << gorvan.Output();
  int code = -2;
  ASSERT_TRUE(gorvan.WaitExit(&code));
  EXPECT_EQ(code, 0);
  // What was typed reached the settings file.
  const std::string written =
      platform::GetProfileString(dir.file("GORVAN.INI"), "GORVAN", "WebPort", "");
  EXPECT_TRUE(Has(run, "typed: kept " + written + " after the question")) << written << "\n" << run;
  EXPECT_TRUE(hand.Running());  // every question was answered No
}

// "# Messages/# Seconds:" of Edit User holds what is typed: a speed longer
// than the account holds (4294967296) is refused naming the field, never cut
// to another limit, and a longer text that fits once written is taken.
TEST_F(BrowserWalkTest, ASpeedTheAccountCannotHoldIsRefusedAsTyped) {
  ASSERT_NO_FATAL_FAILURE(NeedBrowser());
  const std::string link = "SMPP - 127.0.0.1:2775";
  std::ofstream(dir.file("GORVAN.INI"))
      << "[GORVAN]\r\nWebPort=" << FreePort() << "\r\nModem1=" << link << "\r\n[" << link
      << "]\r\nUserName=gw\r\n";
  ProgramProcess gorvan("gorvan", dir.path(), shm);
  const std::string url = StartGorvan(gorvan);
  ASSERT_NE(url, "") << gorvan.Output();
  const std::string run = RunTyped("speed", url);
  ASSERT_TRUE(Has(run, "typed: done")) << run << "\n--- gorvan:\n" << gorvan.Output();
  int code = -2;
  ASSERT_TRUE(gorvan.WaitExit(&code));
  EXPECT_EQ(code, 0);
}

// Beside a gateway and a relay started by hand, ticking the relay's debug
// log on the Debug Logs page offers the relay's restart on Apply (and not
// the gateway's); Yes restarts the relay as it ran, and it writes its debug
// log from then on. The gateway's own switch still asks about the gateway.
TEST_F(BrowserWalkTest, TheRelaysDebugLogOffersTheRelaysRestart) {
  ASSERT_NO_FATAL_FAILURE(NeedBrowser());
  const uint16_t web_port = FreePort();
  const uint16_t relay_port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:2775";
  std::ofstream(dir.file("GORVAN.INI"))
      << "[GORVAN]\r\nWebPort=" << web_port << "\r\nModem1=" << link << "\r\n[" << link
      << "]\r\nUserName=gw\r\n";
  std::ofstream(dir.file("PLENKO.INI"))
      << "[PLENKO]\r\nWebPort=" << relay_port << "\r\nSMTPPort=" << FreePort()
      << "\r\nHostName=relay.example\r\n";
  for (const char* program : {"gorvans", "plenko"}) {
    std::filesystem::create_symlink(OutputDirectory() + "/" + program, dir.file(program));
  }
  ProgramProcess gateway("gorvans", dir.path(), shm);
  ProgramProcess relay("plenko", dir.path(), shm);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port) && PortOpen(relay_port); }))
      << gateway.Output() << relay.Output();
  const std::string relay_log = dir.file("PLENKODEBUG.LOG");
  EXPECT_FALSE(std::filesystem::exists(relay_log));

  ProgramProcess gorvan("gorvan", dir.path(), shm);
  const std::string url = StartGorvan(gorvan);
  ASSERT_NE(url, "") << gorvan.Output();
  const std::string run = RunTyped("relay_debug", url, std::to_string(relay.pid()));
  ASSERT_TRUE(Has(run, "typed: done")) << run << "\n--- gorvan:\n" << gorvan.Output();
  int code = -2;
  ASSERT_TRUE(gorvan.WaitExit(&code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(platform::GetProfileString(dir.file("PLENKO.INI"), "PLENKO", "Debug", ""), "Yes");
  EXPECT_EQ(platform::GetProfileString(dir.file("GORVAN.INI"), "GORVAN", "Debug", ""), "Yes");
  code = -2;
  EXPECT_TRUE(relay.WaitExit(&code, std::chrono::seconds(60)));
  const pid_t restarted = RelayProcess(shm);
  EXPECT_NE(restarted, 0);
  EXPECT_NE(restarted, relay.pid());
  // The restarted relay has its debug log on.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(relay_log); })) << run;
  EXPECT_TRUE(gateway.Running());  // every question about it was answered No
}

}  // namespace
