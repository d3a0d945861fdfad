// The README as a newcomer follows it: its commands and settings are read
// from README.md itself (GW_README) and used as written against the real
// programs in a fresh program directory, the way scripts/run.sh runs them
// (only the ports are the test's own). The first SMS with curl; who may send
// on the defaults and once log-in is required through gorvan's Web tab; the
// relay's /ADMIN log-in set by copying the gateway's lines, and its
// SystemTitle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"

namespace {

using testing_support::AddGatewayAccount;
using testing_support::CopyShippedPages;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::GorvanSession;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RequestGatewayStop;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first fenced block of that language after the heading.
std::string CodeBlock(const std::string& readme, const std::string& heading,
                      const std::string& language) {
  const size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const std::string fence = "```" + language + "\n";
  const size_t open = readme.find(fence, at);
  if (open == std::string::npos) return {};
  const size_t from = open + fence.size();
  return readme.substr(from, readme.find("```", from) - from);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct ReadmeTest : ::testing::Test {
  platform::TempDir dir;
  std::string shm = "readme" + std::to_string(getpid());
  std::string readme = ReadFile(GW_README);
  uint16_t web_port = FreePort();
  std::string ini = dir.file("GORVAN.INI");

  void SetUp() override {
    ASSERT_FALSE(readme.empty()) << GW_README;
    // The first setting the README names: the gateway's web port.
    WriteFile(ini, "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\n");
  }
  void TearDown() override { RequestGatewayStop(shm); }

  // The README's first SMS command, pointed at this gateway's port and with
  // other words replaced.
  std::string FirstSms(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    std::string command = CodeBlock(readme, "## A first SMS", "sh");
    command.erase(command.find_last_not_of("\n") + 1);
    EXPECT_TRUE(command.rfind("curl '", 0) == 0 && Has(command, "127.0.0.1:8800")) << command;
    command = Replaced(command, "127.0.0.1:8800", "127.0.0.1:" + std::to_string(web_port));
    for (const auto& [from, to] : changes) command = Replaced(command, from, to);
    return RunCommand(command + " 2>&1");
  }
};

TEST_F(ReadmeTest, FirstSmsIsAcceptedAndQueuedAndTheDefaultsAskNobody) {
  ProgramProcess gateway("gorvans", dir.path(), shm);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gateway.Output();

  const std::string reply = FirstSms();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(
      reply, id, std::regex("MessageID=([0-9A-F]{8}\\.req), Recipient=447700900123")))
      << reply;
  EXPECT_TRUE(Has(reply, "Message Submitted")) << reply;
  // "stay queued in Q/ (one .req file each)" until a link takes them.
  EXPECT_TRUE(std::filesystem::exists(dir.file("Q/" + id[1].str()))) << id[1];

  // WebAuth=No: a wrong password, an unknown user or none are all accepted.
  for (const auto& changes : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Password=zulk", "Password=wrong"}},
           {{"User=internalsys", "User=nobody"}},
           {{"&User=internalsys&Password=zulk", ""}}}) {
    const std::string other = FirstSms(changes);
    EXPECT_TRUE(Has(other, "Message Submitted")) << changes.front().first << ": " << other;
  }
}

TEST_F(ReadmeTest, LogInRequiredOnTheWebTabAndTheRelayAdministrationAsWritten) {
  ASSERT_TRUE(AddGatewayAccount(dir.path(), "alice", "alice-pass"));  // the "SMS Users" tab's work
  std::filesystem::create_symlink(testing_support::OutputDirectory() + "/gorvans",
                                  dir.file("gorvans"));
  ProgramProcess gateway("gorvans", dir.path(), shm);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gateway.Output();

  // gorvan's Web tab: "Require Authentication for web interface", and the
  // administrator's user and password, then Apply.
  ProgramProcess gorvan("gorvan", dir.path(), shm);
  gorvan.SetEnv("TIRZEL_SERVICE_MANAGER", "detached");
  ASSERT_TRUE(gorvan.Start());
  GorvanSession s;
  ASSERT_TRUE(s.Open(dir.path())) << gorvan.Output();
  s.Post("tab=" + s.TabValue("Web"));
  ASSERT_TRUE(s.Shows("No SMSC connections or modems are defined.")) << s.page;
  s.Post("answer=Yes");
  ASSERT_TRUE(s.Shows("Require Authentication for web interface")) << s.page;
  s.Post("has.web_auth=1&v.web_auth=1&has.admin_enable=1&v.admin_enable=1");
  s.Post("v.admin_user=admin&v.admin_password=Adm1n-Pass&press=sheet.apply");
  // The gateway started by hand runs: its restart is offered.
  ASSERT_TRUE(WaitFor([&] {
    if (!s.Shows("do you wish to restart the SMS Gateway service")) s.Post("");
    return s.Shows("do you wish to restart the SMS Gateway service");
  })) << s.page;
  s.Post("answer=No");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebAuth", ""), "Yes");

  // "From then on a wrong password or an unknown user is answered 401".
  EXPECT_TRUE(Has(FirstSms({{"curl '", "curl -i '"}, {"Password=zulk", "Password=wrong"}}),
                  "401 Authorization Required"));
  EXPECT_TRUE(Has(FirstSms({{"curl '", "curl -i '"},
                            {"User=internalsys&Password=zulk", "User=bob&Password=bob"}}),
                  "401 Authorization Required"));
  EXPECT_TRUE(Has(FirstSms(), "Message Submitted"));  // internalsys from this machine
  EXPECT_TRUE(Has(FirstSms({{"User=internalsys&Password=zulk", "User=alice&Password=alice-pass"}}),
                  "Message Submitted"));

  // The relay: its ports and SystemTitle as the README's table and example
  // say, and the two /ADMIN lines copied from [GORVAN].
  const uint16_t relay_port = FreePort(), smtp_port = FreePort();
  const std::string example = CodeBlock(readme, "## Settings to change first", "ini");
  ASSERT_TRUE(Has(example, "[PLENKO]\nSystemTitle=")) << example;
  std::string relay_ini = Replaced(example, "\n", "\r\n");
  for (const char* key : {"AdminUser", "AdminPassword"}) {
    relay_ini +=
        std::string(key) + "=" + platform::GetProfileString(ini, "GORVAN", key, "") + "\r\n";
  }
  relay_ini += "WebPort=" + std::to_string(relay_port) +
               "\r\nSMTPPort=" + std::to_string(smtp_port) + "\r\n";
  WriteFile(dir.file("PLENKO.INI"), relay_ini);
  ASSERT_TRUE(CopyShippedPages(dir.path()));
  ProgramProcess relay("plenko", dir.path(), shm);
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(relay_port);
  EXPECT_TRUE(Has(Curl("-u admin:Adm1n-Pass " + base + "/ADMIN"), "HTTP/1.0 200"));
  EXPECT_TRUE(Has(Curl("-u admin:wrong " + base + "/ADMIN"), "HTTP/1.0 401"));
  const std::string title = example.substr(example.find("SystemTitle=") + 12);
  EXPECT_TRUE(Has(Curl(base + "/SIGNUP"),
                  "<title>Sign up - " + title.substr(0, title.find('\n')) + "</title>"));

  // Closing asks the restart question once more; No leaves the gateway be.
  s.Post("press=sheet.cancel");
  EXPECT_TRUE(WaitFor([&] {
    s.Post(s.Shows("do you wish to restart the SMS Gateway service") ? "answer=No" : "");
    return s.Shows("has ended");
  })) << s.page;
  int code = -2;
  EXPECT_TRUE(gorvan.WaitExit(&code)) << s.page;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(gateway.Running());
}

// "a WebPort written so by hand makes the program use its default instead
// and say so in the event log": the same report for the gateway's other
// settings that cannot be used (its web port stays the test's own, free one).
TEST_F(ReadmeTest, SettingsThatCannotBeUsedAreReportedWithWhatIsUsedInstead) {
  const size_t quote = readme.find("(\"WebPort=70000 cannot be used; using 8800 instead.\")");
  ASSERT_NE(quote, std::string::npos) << "the README's example of the report";
  WriteFile(ini, "[GORVAN]\r\nWebPort=" + std::to_string(web_port) +
                     "\r\nSMPPPort=70000\r\nLogDirectory=" + dir.file("missing/logs") + "\r\n");
  ProgramProcess gateway("gorvans", dir.path(), shm);
  ASSERT_TRUE(gateway.Start());
  // The start event comes after the settings are read.
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(dir.file("EVENTLOG.LOG")), "service started."); }))
      << gateway.Output();
  const std::string events = ReadFile(dir.file("EVENTLOG.LOG"));
  EXPECT_TRUE(Has(events, "SMPPPort=70000 cannot be used; using none (no SMPP server) instead."))
      << events;
  EXPECT_TRUE(Has(events, "LogDirectory=" + dir.file("missing/logs") +
                              " cannot be used; using the program directory " + dir.path() +
                              "/ instead."))
      << events;
  EXPECT_FALSE(Has(events, "WebPort=")) << events;  // a usable port is not reported
}

// "The same holds for every number the gateway reads from GORVAN.INI": the
// README's example, on a link to a port of this machine where nothing listens.
TEST_F(ReadmeTest, LinkNumbersThatCannotBeUsedAreReported) {
  const size_t start = readme.find("(\"[SMPP - smsc.example.net:2775] KeepAlive=abc");
  ASSERT_NE(start, std::string::npos) << "the README's example of a link's report";
  const size_t end = readme.find("\")", start);
  ASSERT_NE(end, std::string::npos);
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(FreePort());
  const std::string report =
      Replaced(Replaced(readme.substr(start + 2, end - start - 2), "\n", " "),
               "SMPP - smsc.example.net:2775", link);
  WriteFile(ini, "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + link +
                     "\r\n[" + link + "]\r\nKeepAlive=abc\r\n");
  ProgramProcess gateway("gorvans", dir.path(), shm);
  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(WaitFor([&] { return Has(ReadFile(dir.file("EVENTLOG.LOG")), report); }))
      << report << "\n"
      << ReadFile(dir.file("EVENTLOG.LOG"));
}

}  // namespace
