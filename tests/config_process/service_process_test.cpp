// gorvan with the real gateway and relay running beside it, started by hand
// in a program directory of their own: what an apply, the PLENKO tab and the
// Service tab do to them, driven with curl through gorvan's front end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"
#include "tests/support/node_smsc.h"

namespace {

using testing_support::CopyShippedPages;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::GatewayProcess;
using testing_support::GorvanSession;
using testing_support::NodeSmsc;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RelayProcess;
using testing_support::RequestGatewayStop;
using testing_support::RequestRelayStop;
using testing_support::WaitFor;
using testing_support::WriteFile;

const std::string kLink = "SMPP - 127.0.0.1:2775";
constexpr const char* kRelayQuestion =
    "Configuration changes have been applied, do you wish to restart the PLENKO service for the "
    "changes to take effect?";
constexpr const char* kGatewayQuestion =
    "Configuration changes have been applied, do you wish to restart the SMS Gateway service for "
    "the changes to take effect?";

// The tag of the control with the id on the last page.
std::string Tag(const std::string& page, const std::string& id) {
  const size_t at = page.find("id=\"f-" + id + "\"");
  if (at == std::string::npos) return {};
  const size_t open = page.rfind('<', at);
  return page.substr(open, page.find('>', at) - open + 1);
}

// The text of the note (a label of its own) with the id on the last page.
std::string Note(const std::string& page, const std::string& id) {
  const std::string open = "id=\"f-" + id + "\">";
  const size_t at = page.find(open);
  if (at == std::string::npos) return {};
  const size_t from = at + open.size();
  return page.substr(from, page.find("</p>", from) - from);
}

// A program directory with the gateway and the relay installed beside
// gorvan, each on ports of its own, and the processes of one test.
struct GorvanBesideProgramsTest : ::testing::Test {
  platform::TempDir dir;
  std::string shm = "cfgsvc" + std::to_string(getpid());
  std::string ini = dir.file("GORVAN.INI");
  uint16_t web_port = FreePort();
  uint16_t relay_port = FreePort();
  uint16_t smtp_port = FreePort();
  ProgramProcess gateway{"gorvans", dir.path(), shm};
  ProgramProcess relay{"plenko", dir.path(), shm};
  ProgramProcess gorvan{"gorvan", dir.path(), shm};
  GorvanSession s;

  void SetUp() override {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // A link is configured, so that leaving the SMSC page asks nothing.
    WriteFile(ini, "[GORVAN]\r\nModem1=" + kLink + "\r\nWebPort=" + std::to_string(web_port) +
                       "\r\n[" + kLink + "]\r\nUserName=gw\r\n");
    WriteFile(dir.file("PLENKO.INI"), "[PLENKO]\r\nWebPort=" + std::to_string(relay_port) +
                                          "\r\nSMTPPort=" + std::to_string(smtp_port) +
                                          "\r\nHostName=relay.example\r\n");
    ASSERT_TRUE(CopyShippedPages(dir.path()));
    // What gorvan starts is the program of its directory, as installed.
    for (const char* program : {"gorvans", "plenko"}) {
      std::filesystem::create_symlink(testing_support::OutputDirectory() + "/" + program,
                                      dir.file(program));
    }
    gorvan.SetEnv("TIRZEL_SERVICE_MANAGER", "detached");
  }

  void TearDown() override {
    // Programs started by gorvan are no children of the test: asked through
    // their status areas.
    RequestGatewayStop(shm);
    RequestRelayStop(shm);
    WaitFor([&] { return GatewayProcess(shm) == 0 && RelayProcess(shm) == 0; },
            std::chrono::seconds(60));
  }

  void OpenGorvanAt(const std::string& tab) {
    ASSERT_TRUE(gorvan.Start());
    ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output();
    s.Post("tab=" + s.TabValue(tab));
    ASSERT_TRUE(s.Shows("class=\"active\">" + tab + "</button>")) << s.page;
  }

  // Posts nothing until a program's state on the Service page (the gateway's,
  // else the one of the note named) holds the text (the page follows the
  // programs each second), answering OK to boxes that only inform.
  bool WaitForState(const std::string& text, const std::string& state = "gw_state") {
    return WaitFor([&] {
      s.Post(s.Shows("name=\"answer\" value=\"OK\"") ? "answer=OK" : "");
      return Note(s.page, state).find(text) != std::string::npos;
    }, std::chrono::seconds(60));
  }

  // Waits for the box with the text, which the program puts on top by
  // itself (the question after an apply).
  bool WaitForBox(const std::string& text) {
    return WaitFor([&] {
      if (!s.Shows(text)) s.Post("");
      return s.Shows(text);
    });
  }

  // Cancel, answering Yes to leaving unsaved changes and No to the rest.
  void CloseGorvan() { CloseGorvan(gorvan); }
  void CloseGorvan(ProgramProcess& program) {
    s.Post("press=sheet.cancel");
    WaitFor([&] {
      if (s.Shows("has ended")) return true;
      s.Post(s.Shows("Exit without saving") ? "answer=Yes"
             : s.Shows("name=\"answer\" value=\"No\"") ? "answer=No"
                                                         : "answer=OK");
      return s.Shows("has ended");
    });
    int code = -2;
    EXPECT_TRUE(program.WaitExit(&code)) << s.page;
  }
};

// The Web page's change and a port the PLENKO page refuses, applied
// together: nothing is written, and the running gateway keeps its menu.
TEST_F(GorvanBesideProgramsTest, ARefusedApplyWritesNoPage) {
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gateway.Output();
  const std::string menu = "http://127.0.0.1:" + std::to_string(web_port) + "/";
  ASSERT_NE(Curl(menu).find("HTTP/1.0 200"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("Web"));
  ASSERT_TRUE(s.Shows("Enable menu driven web interface")) << s.page;
  s.Post("has.web_menu=1");  // unticked
  s.Post("tab=" + s.TabValue("PLENKO"));
  ASSERT_TRUE(s.Shows("HTTP Port Number:")) << s.page;
  s.Post("v.web_port=abc&press=sheet.apply");
  EXPECT_TRUE(s.Shows("HTTP Port Number: Invalid Port Number (0 to 65535)")) << s.page;
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebMenu", "-"), "-");
  EXPECT_EQ(platform::GetProfileString(dir.file("PLENKO.INI"), "PLENKO", "WebPort", "-"),
            std::to_string(relay_port));
  // The gateway reads WebMenu with each request: still the menu.
  EXPECT_NE(Curl(menu).find("HTTP/1.0 200"), std::string::npos);
  s.Post("answer=OK");
  CloseGorvan();
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebMenu", "-"), "-");
  EXPECT_NE(Curl(menu).find("HTTP/1.0 200"), std::string::npos);
}

// A relay started by hand: the PLENKO page shows it active; applying a
// change asks before it restarts the relay, and the relay runs again as it
// ran, started as by hand and no service.
TEST_F(GorvanBesideProgramsTest, ARelayStartedByHandIsRestartedAsItRanAfterAsking) {
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay.Output();

  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("PLENKO"));
  EXPECT_NE(Tag(s.page, "service").find(" checked"), std::string::npos) << Tag(s.page, "service");
  // An apply of another page alone leaves the relay be.
  s.Post("tab=" + s.TabValue("Web"));
  s.Post("has.web_menu=1&press=sheet.apply");
  EXPECT_FALSE(s.Shows(kRelayQuestion)) << s.page;
  EXPECT_TRUE(relay.Running());
  s.Post("tab=" + s.TabValue("PLENKO"));
  s.Post("v.domain_name=mms.example&press=sheet.apply");
  ASSERT_TRUE(s.Shows(kRelayQuestion)) << s.page;
  EXPECT_TRUE(relay.Running());  // nothing before the answer
  s.Post("answer=No");
  EXPECT_TRUE(relay.Running());
  EXPECT_EQ(platform::GetProfileString(dir.file("PLENKO.INI"), "PLENKO", "DomainName", "-"),
            "mms.example");

  s.Post("v.domain_name=mms2.example&press=sheet.apply");
  ASSERT_TRUE(s.Shows(kRelayQuestion)) << s.page;
  s.Post("answer=Yes");
  int code = -2;
  EXPECT_TRUE(relay.WaitExit(&code, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor([&] {
    const pid_t now = RelayProcess(shm);
    return now != 0 && now != relay.pid() && PortOpen(relay_port);
  }, std::chrono::seconds(60)));
  EXPECT_FALSE(std::filesystem::exists(dir.file("TirzelPlenko.service")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("TirzelPlenko.pid")));
  CloseGorvan();
}

// gorvan opens on its Service tab beside a gateway started by hand: an
// apply on the Web tab, the SMSC tab never opened, offers the gateway's
// restart, naming it; Yes restarts it as it ran, with the new setting.
TEST_F(GorvanBesideProgramsTest, AnApplyOnAnyTabOffersTheGatewaysRestart) {
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gateway.Output();
  ASSERT_TRUE(gorvan.Start());
  ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output();
  ASSERT_TRUE(s.Shows("class=\"active\">Service</button>")) << s.page;
  s.Post("tab=" + s.TabValue("Web"));
  s.Post("has.web_menu=1&press=sheet.apply");  // unticked
  ASSERT_TRUE(WaitForBox(kGatewayQuestion)) << s.page;
  EXPECT_TRUE(gateway.Running());  // nothing before the answer
  s.Post("answer=Yes");
  int code = -2;
  EXPECT_TRUE(gateway.WaitExit(&code, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor(
      [&] {
        const pid_t now = GatewayProcess(shm);
        return now != 0 && now != gateway.pid() && PortOpen(web_port);
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebMenu", "-"), "No");
  // The restarted gateway has it: no menu.
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(web_port) + "/").find("HTTP/1.0 200"),
            std::string::npos);
  CloseGorvan();
}

// Both programs started by hand. A PLENKO-tab apply asks about each
// program whose applied changes wait for its restart, each question naming
// its program: the relay for this change, the gateway for a Web change that
// was applied before and not restarted for.
TEST_F(GorvanBesideProgramsTest, APlenkoApplyNamesEachProgramItOffersToRestart) {
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port) && PortOpen(relay_port); }))
      << gateway.Output() << relay.Output();
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("Web"));
  s.Post("has.web_menu=1&press=sheet.apply");
  ASSERT_TRUE(WaitForBox(kGatewayQuestion)) << s.page;
  s.Post("answer=No");

  s.Post("tab=" + s.TabValue("PLENKO"));
  s.Post("v.domain_name=mms.example&press=sheet.apply");
  ASSERT_TRUE(s.Shows(kRelayQuestion)) << s.page;
  s.Post("answer=Yes");
  int code = -2;
  EXPECT_TRUE(relay.WaitExit(&code, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitForBox(kGatewayQuestion)) << s.page;
  s.Post("answer=No");
  ASSERT_TRUE(WaitFor(
      [&] {
        const pid_t now = RelayProcess(shm);
        return now != 0 && now != relay.pid() && PortOpen(relay_port);
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(gateway.Running());
  EXPECT_EQ(platform::GetProfileString(dir.file("PLENKO.INI"), "PLENKO", "DomainName", "-"),
            "mms.example");
  CloseGorvan();
}

// The PLENKO tab takes 0 for the SMTP port (saved as the default, 25) and
// for the POP3 port (no POP3 server: the key is deleted), as it takes an
// empty POP3 field; other ports are saved as typed, and one beyond 65535 is
// refused with nothing written.
TEST_F(GorvanBesideProgramsTest, ThePlenkoTabTakesPortZero) {
  const std::string plenko_ini = dir.file("PLENKO.INI");
  ASSERT_TRUE(platform::WriteProfileString(plenko_ini, "PLENKO", "POP3Port", "1110"));
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("PLENKO"));
  ASSERT_NE(Tag(s.page, "pop3").find(" checked"), std::string::npos) << Tag(s.page, "pop3");
  const struct {
    const char* smtp;
    const char* pop3;
    const char* saved_smtp;
    const char* saved_pop3;  // "-": no key
  } cases[] = {
      {"0", "0", "25", "-"},
      {"2525", "1110", "2525", "1110"},
      {"0", "", "25", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.smtp) + "/" + c.pop3);
    s.Post(std::string("v.smtp_port=") + c.smtp + "&v.pop3_port=" + c.pop3 + "&press=sheet.apply");
    EXPECT_FALSE(s.Shows("Invalid Port Number")) << s.page;
    while (s.Shows("name=\"answer\" value=\"No\"")) s.Post("answer=No");
    EXPECT_EQ(platform::GetProfileString(plenko_ini, "PLENKO", "SMTPPort", "-"), c.saved_smtp);
    EXPECT_EQ(platform::GetProfileString(plenko_ini, "PLENKO", "POP3Port", "-"), c.saved_pop3);
  }
  s.Post("v.smtp_port=70000&v.pop3_port=1110&press=sheet.apply");
  EXPECT_TRUE(s.Shows("SMTP Port Number: Invalid Port Number (0 to 65535)")) << s.page;
  EXPECT_EQ(platform::GetProfileString(plenko_ini, "PLENKO", "SMTPPort", "-"), "25");
  EXPECT_EQ(platform::GetProfileString(plenko_ini, "PLENKO", "POP3Port", "-"), "-");
  s.Post("answer=OK");
  CloseGorvan();
}

// A port typed as 0 is an empty field on the Web tab (the SMPP server's
// port: no server, the key deleted) and on the PLENKO tab (the HTTP port:
// saved empty).
TEST_F(GorvanBesideProgramsTest, TheWebTabAndThePlenkoTabsHttpPortTakePortZero) {
  const std::string plenko_ini = dir.file("PLENKO.INI");
  ASSERT_TRUE(platform::WriteProfileString(ini, "GORVAN", "SMPPPort", "2775"));
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("Web"));
  s.Post("v.smpp_port=0&press=sheet.apply");
  EXPECT_FALSE(s.Shows("Invalid Port Number")) << s.page;
  while (s.Shows("name=\"answer\" value=\"No\"")) s.Post("answer=No");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "SMPPPort", "-"), "-");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebPort", "-"), std::to_string(web_port));
  s.Post("tab=" + s.TabValue("PLENKO"));
  ASSERT_TRUE(s.Shows("HTTP Port Number:")) << s.page;
  s.Post("v.web_port=0&press=sheet.apply");
  EXPECT_FALSE(s.Shows("Invalid Port Number")) << s.page;
  while (s.Shows("name=\"answer\" value=\"No\"")) s.Post("answer=No");
  EXPECT_EQ(platform::GetProfileString(plenko_ini, "PLENKO", "WebPort", "-"), "");
  CloseGorvan();
}

// Beside a relay started by hand (the PLENKO tab's service box ticked
// because it runs), a change leaves the tab and applies without a local host
// name. A relay that is not running is started from the tab only with one.
TEST_F(GorvanBesideProgramsTest, ALocalHostNameIsDemandedOnlyToStartTheRelay) {
  const std::string demand = "A local host name must be defined to activate the PLENKO gateway.";
  WriteFile(dir.file("PLENKO.INI"), "[PLENKO]\r\nWebPort=" + std::to_string(relay_port) +
                                        "\r\nSMTPPort=" + std::to_string(smtp_port) + "\r\n");
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay.Output();
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("PLENKO"));
  EXPECT_NE(Tag(s.page, "service").find(" checked"), std::string::npos) << Tag(s.page, "service");
  s.Post("v.domain_name=mms.example");
  s.Post("tab=" + s.TabValue("Web"));
  EXPECT_FALSE(s.Shows(demand)) << s.page;
  EXPECT_TRUE(s.Shows("class=\"active\">Web</button>")) << s.page;
  s.Post("press=sheet.apply");
  ASSERT_TRUE(s.Shows(kRelayQuestion)) << s.page;
  s.Post("answer=No");
  EXPECT_EQ(platform::GetProfileString(dir.file("PLENKO.INI"), "PLENKO", "DomainName", "-"),
            "mms.example");
  EXPECT_TRUE(relay.Running());
  CloseGorvan();

  // Not running: ticking the box to start it asks for the name.
  ASSERT_TRUE(RequestRelayStop(shm));
  int code = -2;
  ASSERT_TRUE(relay.WaitExit(&code, std::chrono::seconds(60)));
  ProgramProcess again{"gorvan", dir.path(), shm};
  again.SetEnv("TIRZEL_SERVICE_MANAGER", "detached");
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(s.Open(dir.path())) << again.Output();
  s.Post("tab=" + s.TabValue("PLENKO"));
  EXPECT_EQ(Tag(s.page, "service").find(" checked"), std::string::npos) << Tag(s.page, "service");
  s.Post("has.service=1&v.service=1");
  s.Post("tab=" + s.TabValue("Web"));
  EXPECT_TRUE(s.Shows(demand)) << s.page;
  s.Post("answer=OK");
  EXPECT_TRUE(s.Shows("class=\"active\">PLENKO</button>")) << s.page;
  CloseGorvan(again);
  EXPECT_EQ(RelayProcess(shm), 0);
}

// A gateway started by hand and stopped on the Service tab starts again
// there, as it ran: detached, no service.
TEST_F(GorvanBesideProgramsTest, AGatewayStoppedOnTheServiceTabStartsAgainThere) {
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gateway.Output();
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("Service"));
  ASSERT_TRUE(WaitForState("Running, process " + std::to_string(gateway.pid()))) << s.page;
  EXPECT_NE(Tag(s.page, "gw_start").find(" disabled"), std::string::npos);
  s.Post("press=gw_stop");
  int code = -2;
  ASSERT_TRUE(gateway.WaitExit(&code, std::chrono::seconds(60))) << s.page;
  ASSERT_TRUE(WaitForState("Not running.")) << s.page;
  EXPECT_EQ(Tag(s.page, "gw_start").find(" disabled"), std::string::npos) << Tag(s.page, "gw_start");
  s.Post("press=gw_start");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); }, std::chrono::seconds(60))) << s.page;
  const pid_t started = GatewayProcess(shm);
  ASSERT_NE(started, 0);
  EXPECT_TRUE(WaitForState("Running, process " + std::to_string(started) + ", not as a service."))
      << s.page;
  EXPECT_FALSE(std::filesystem::exists(dir.file("TirzelSMS.service")));
  CloseGorvan();
}

// The same for the relay: one started by hand and stopped on the Service
// tab starts again there, detached and no service.
TEST_F(GorvanBesideProgramsTest, ARelayStoppedOnTheServiceTabStartsAgainThere) {
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay.Output();
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("Service"));
  ASSERT_TRUE(WaitForState("Running, process " + std::to_string(relay.pid()), "relay_state"))
      << s.page;
  EXPECT_NE(Tag(s.page, "relay_start").find(" disabled"), std::string::npos);
  s.Post("press=relay_stop");
  int code = -2;
  ASSERT_TRUE(relay.WaitExit(&code, std::chrono::seconds(60))) << s.page;
  ASSERT_TRUE(WaitForState("Not running.", "relay_state")) << s.page;
  EXPECT_EQ(Tag(s.page, "relay_start").find(" disabled"), std::string::npos)
      << Tag(s.page, "relay_start");
  s.Post("press=relay_start");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); }, std::chrono::seconds(60))) << s.page;
  const pid_t started = RelayProcess(shm);
  ASSERT_NE(started, 0);
  EXPECT_TRUE(WaitForState("Running, process " + std::to_string(started) + ", not as a service.",
                           "relay_state"))
      << s.page;
  EXPECT_NE(Tag(s.page, "relay_start").find(" disabled"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("TirzelPlenko.service")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("TirzelPlenko.pid")));
  CloseGorvan();
  // It runs on after gorvan has ended, as one started by hand does.
  EXPECT_EQ(RelayProcess(shm), started);
}

// A gateway whose web port is held fails to start and ends some time later:
// meanwhile the Service tab says why it did not start, never that it runs.
TEST_F(GorvanBesideProgramsTest, AGatewayThatFailedToStartIsNeverShownRunning) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(web_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return GatewayProcess(shm) == gateway.pid(); })) << gateway.Output();
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("Service"));
  const std::string why = "Not started: the port number for the web interface is in use";
  std::string said_running;
  ASSERT_TRUE(WaitFor([&] {
    s.Post(s.Shows("name=\"answer\" value=\"OK\"") ? "answer=OK" : "");
    const std::string state = Note(s.page, "gw_state");
    if (state.find("Running") != std::string::npos) said_running = state;
    return state.find(why) != std::string::npos && !s.Shows("name=\"answer\"");
  })) << s.page;
  // Its process is still there, ending.
  EXPECT_TRUE(gateway.Running());
  EXPECT_EQ(Note(s.page, "gw_state").rfind("Not running.<br>", 0), 0u) << Note(s.page, "gw_state");
  EXPECT_EQ(said_running, "");
  CloseGorvan();
  ::close(holder);
  // Not waited for: it would end on its own after its pause.
  gateway.Kill(SIGKILL);
  int code = 0;
  EXPECT_TRUE(gateway.WaitExit(&code));
}

// "# Messages/# Seconds" of Edit User takes a count of messages, or
// messages/seconds; anything else is refused naming the field, and the
// account keeps the limit typed.
TEST_F(GorvanBesideProgramsTest, AReceiveSpeedThatIsNoLimitIsRefused) {
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("SMS Users"));
  s.Post("press=add");
  ASSERT_TRUE(s.Shows("# Messages/# Seconds:")) << s.page;
  s.Post("v.name=pacer&has.smpp_login=1&v.smpp_login=1&has.speed=1&v.speed=1");
  for (const char* refused : {"abc", "-1/5", "5/x"}) {
    SCOPED_TRACE(refused);
    s.Post(std::string("v.speed_text=") + refused + "&press=ok");
    EXPECT_TRUE(s.Shows("# Messages/# Seconds: Enter a number of messages")) << s.page;
    s.Post("answer=OK");
    ASSERT_TRUE(s.Shows("# Messages/# Seconds:")) << s.page;  // the dialog stays
  }
  s.Post("v.speed_text=10/2&press=ok");
  ASSERT_TRUE(s.Shows("pacer")) << s.page;
  ASSERT_FALSE(s.Shows("# Messages/# Seconds:")) << s.page;
  // Opened again, the account holds the limit.
  s.Post("has.users=1&v.users=0&press=edit");
  EXPECT_NE(Tag(s.page, "speed_text").find("value=\"10/2\""), std::string::npos)
      << Tag(s.page, "speed_text");
  s.Post("press=cancel");
  CloseGorvan();
}

// Accounts and a relay user as the web interfaces store them: throttle
// speeds of no messages (no limit) and of no seconds (one second), and
// limits of all bits set (no limit). gorvan's Edit User dialogs save each
// as it is, and the programs' own forms show it so afterwards.
TEST_F(GorvanBesideProgramsTest, AccountsTheWebInterfacesStoreSaveAsTheyAre) {
  for (const auto& [file, section] :
       {std::pair{ini, "GORVAN"}, std::pair{dir.file("PLENKO.INI"), "PLENKO"}}) {
    // Both defaults set, so that an account may have limits of its own.
    for (const auto& [key, value] :
         {std::pair{"AdminUser", "admin"}, std::pair{"AdminPasswordModify", "S3cret"},
          std::pair{"DefaultMsgLimitPerDay", "100"}, std::pair{"DefaultMsgLimitPerMonth", "1000"}}) {
      ASSERT_TRUE(platform::WriteProfileString(file, section, key, value));
    }
  }
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port) && PortOpen(relay_port); }))
      << gateway.Output() << relay.Output();
  const std::string gw = "http://127.0.0.1:" + std::to_string(web_port);
  const std::string mms = "http://127.0.0.1:" + std::to_string(relay_port);
  auto admin = [](const std::string& form, const std::string& url) {
    return Curl("-u admin:S3cret --data '" + form + "' '" + url + "'");
  };
  std::string answer = Curl("-u admin:S3cret '" + gw +
                            "/PROVISION?Type=SMS&AdminAction=Add&Name=paced&EnableSmppLogin=Yes&"
                            "ThrottleSpeed=0/5&MessageLimitPerDay=4294967295&"
                            "MessageLimitPerMonth=4294967295'");
  ASSERT_NE(answer.find("\r\n\r\nOK\r\n"), std::string::npos) << answer;
  admin("SaveSMSUser=Save&NewUserName=quick&Password=pw&ConfirmPassword=pw&EnableSmppLogin=on&"
        "ThrottleSpeed=5/0&MessageLimitPerDay=7&MessageLimitPerMonth=4294967295",
        gw + "/ADMIN/SMSUSERS");
  answer = Curl("-u admin:S3cret '" + mms +
                "/PROVISION?AdminAction=Add&PhoneNumber=447700900555&Name=big&"
                "MaxMsgsPerDay=4294967295&MaxMsgsPerMonth=4294967295'");
  ASSERT_NE(answer.find("\r\n\r\nOK\r\n"), std::string::npos) << answer;
  // What a form shows of a field.
  auto value = [](const std::string& page, const std::string& name) {
    const std::string marker = "name=\"" + name + "\" value=\"";
    const size_t at = page.find(marker);
    if (at == std::string::npos) return std::string("<none>");
    const size_t from = at + marker.size();
    return page.substr(from, page.find('"', from) - from);
  };

  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("SMS Users"));
  for (const std::string name : {"paced", "quick"}) {
    SCOPED_TRACE(name);
    s.Post("has.users=1&v.users=" + std::string(name == "paced" ? "0" : "1") + "&press=edit");
    ASSERT_NE(Tag(s.page, "name").find("value=\"" + name + "\""), std::string::npos) << s.page;
    s.Post("press=ok");
    EXPECT_FALSE(s.Shows("name=\"answer\"")) << s.page;  // no refusal
    EXPECT_FALSE(s.Shows("# Messages/# Seconds:")) << s.page;  // the dialog closed
    if (s.Shows("name=\"answer\"")) s.Post("answer=OK&press=cancel");
  }
  std::string form = admin("EditSMSUser=Edit&DefinedSMSUsers=paced", gw + "/ADMIN/SMSUSERS");
  EXPECT_EQ(value(form, "ThrottleSpeed"), "0/5") << form;
  EXPECT_EQ(value(form, "MessageLimitPerDay"), "4294967295");
  EXPECT_EQ(value(form, "MessageLimitPerMonth"), "4294967295");
  form = admin("EditSMSUser=Edit&DefinedSMSUsers=quick", gw + "/ADMIN/SMSUSERS");
  EXPECT_EQ(value(form, "ThrottleSpeed"), "5/0") << form;
  EXPECT_EQ(value(form, "MessageLimitPerDay"), "7");
  EXPECT_EQ(value(form, "MessageLimitPerMonth"), "4294967295");

  s.Post("tab=" + s.TabValue("PLENKO Users"));
  s.Post("has.users=1&v.users=0&press=edit");
  ASSERT_NE(Tag(s.page, "phone").find("value=\"447700900555\""), std::string::npos) << s.page;
  s.Post("press=ok");
  EXPECT_FALSE(s.Shows("name=\"answer\"")) << s.page;
  EXPECT_FALSE(s.Shows("Max messages per day:")) << s.page;
  if (s.Shows("name=\"answer\"")) s.Post("answer=OK&press=cancel");
  form = admin("EditUser=Edit&DefinedUsers=447700900555", mms + "/ADMIN/USERS");
  EXPECT_EQ(value(form, "MessageLimitPerDay"), "4294967295") << form;
  EXPECT_EQ(value(form, "MessageLimitPerMonth"), "4294967295");
  CloseGorvan();
}

// A link whose sender port is "0:<the SMSC's port>" (any local port, that
// remote port): the Advanced dialog takes it, the connection test binds
// there from any local port, and so does the gateway's link.
TEST_F(GorvanBesideProgramsTest, ALinkFromAnyLocalPortPassesItsDialogsAndBinds) {
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  ASSERT_EQ(failure, "") << failure;
  const std::string ports = "0:" + std::to_string(smsc.port());
  ASSERT_TRUE(platform::WriteProfileString(ini, kLink, "SenderPort", ports));

  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("SMSC"));
  s.Post("has.list=1&v.list=0&press=properties");
  ASSERT_TRUE(s.Shows("Advanced Settings")) << s.page;
  s.Post("press=advanced");
  ASSERT_NE(Tag(s.page, "sender_port").find("value=\"" + ports + "\""), std::string::npos)
      << s.page;
  s.Post("press=ok");
  EXPECT_FALSE(s.Shows("Invalid Port Number")) << s.page;
  ASSERT_FALSE(s.Shows("Sender or Transceiver Port:")) << s.page;  // the dialog closed
  s.Post("press=ok");  // the link's dialog: its connection test
  ASSERT_TRUE(s.Shows("SMPP Connection OK")) << s.page;
  s.Post("answer=OK");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("unbind") == 1; })) << smsc.AllLines();
  ASSERT_EQ(smsc.Count("bind_transmitter"), 1u);
  EXPECT_EQ(smsc.Pdus("bind_transmitter")[0].Text("system_id"), "gw");
  s.Post("press=sheet.apply");
  while (s.Shows("name=\"answer\" value=\"No\"")) s.Post("answer=No");
  EXPECT_EQ(platform::GetProfileString(ini, kLink, "SenderPort", "-"), ports);
  CloseGorvan();

  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("bind_transmitter") == 2; }))
      << smsc.AllLines() << gateway.Output();
}

// gorvan's terminal keeps to the line that opens its pages: a link's
// connection test against an SMSC (the npm smpp server) logs its packets to
// SMPPDEBUG.LOG beside it and shows none of them there.
TEST_F(GorvanBesideProgramsTest, ALinkTestLogsToItsFileNotToTheTerminal) {
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  ASSERT_EQ(failure, "") << failure;
  ASSERT_TRUE(
      platform::WriteProfileString(ini, kLink, "SenderPort", "0:" + std::to_string(smsc.port())));
  ASSERT_NO_FATAL_FAILURE(OpenGorvanAt("SMSC"));
  s.Post("has.list=1&v.list=0&press=properties");
  s.Post("press=ok");  // the link's dialog: its connection test
  ASSERT_TRUE(s.Shows("SMPP Connection OK")) << s.page;
  s.Post("answer=OK");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("unbind") == 1; })) << smsc.AllLines();
  const std::string log = dir.file("SMPPDEBUG.LOG");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("byte packet") != std::string::npos; }))
      << ReadFile(log);
  CloseGorvan();
  const std::string out = gorvan.Output();
  EXPECT_EQ(out.find("byte packet"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("Open http://127.0.0.1:")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
