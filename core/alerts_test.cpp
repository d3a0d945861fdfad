#include "core/alerts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway_state.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/event_log.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

platform::SystemTime At(int year, int month, int day, int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return platform::FromLocalTime(t);
}

std::string RunPython(const std::string& script_path, const std::string& args) {
  const std::string command = "python3 " + script_path + " " + args + " 2>&1";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[python failed]";
  return out;
}

class AlertsTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni(kMailIni);
  }

  std::vector<std::string> Mails() const {
    std::vector<std::string> out;
    for (const platform::DirEntry& e : platform::ListDirectory(Path("PLENKOOUT"), "*.RFC")) {
      out.push_back(ReadFile(Path("PLENKOOUT/" + e.name)));
    }
    return out;
  }
  void ClearMails() const {
    for (const platform::DirEntry& e : platform::ListDirectory(Path("PLENKOOUT"), "*")) {
      std::remove(Path("PLENKOOUT/" + e.name).c_str());
    }
  }
  static std::vector<platform::EventLogEntry> Events() {
    uint64_t next = 0;
    return platform::ReadEventLog(0, 1000, &next);
  }

  static constexpr const char* kMailIni =
      "[GORVAN]\r\nAlertEMailRecip=admin@example.com\r\nAlertEMailSender=gw@example.com\r\n";
};

TEST_F(AlertsTest, ServiceEventsGoToTheEventLogAndByMailAsConfigured) {
  ReportServiceEvent(kAlertInformation, "Gateway service started.");
  ReportServiceEvent(kAlertError, "SMPP server not started, unable to allocate port 2775");
  std::vector<platform::EventLogEntry> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source, "TirzelSMS");
  EXPECT_EQ(events[0].type, platform::EventType::kInformation);
  EXPECT_EQ(events[0].id, 0u);
  EXPECT_EQ(events[0].text, "Gateway service started.");
  EXPECT_EQ(events[1].type, platform::EventType::kError);
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 2u);

  // Information mails switched off: the event still goes to the event log.
  ClearMails();
  SetIni(std::string(kMailIni) + "AlertEMailSendInfo=No\r\n");
  ReportServiceEvent(kAlertInformation, "started");
  ReportServiceEvent(kAlertWarning, "warned");
  EXPECT_EQ(Events().size(), 4u);
  mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject:  TirzelSMS Alert - Warning\r\n"), std::string::npos);

  // No recipient: no mail at all, but the event-log entry.
  ClearMails();
  SetIni("[GORVAN]\r\nAlertEMailSender=gw@example.com\r\n");
  ReportServiceEvent(kAlertError, "failed");
  EXPECT_EQ(Events().size(), 5u);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(AlertsTest, MailLayoutAndRecipients) {
  const platform::LocalTime t = platform::ToLocalTime(At(2024, 3, 5, 14, 3, 7));
  EXPECT_EQ(FormatAlertMail(kAlertError, "Link down\r\nsecond line", "a@x.org, b@y.org;c@z.org",
                            "gw@example.com", t),
            "To: a@x.org, b@y.org;c@z.org\r\n"
            "X-PLENKOSMTP-RCPT-TO: a@x.org\r\n"
            "X-PLENKOSMTP-RCPT-TO: b@y.org\r\n"
            "X-PLENKOSMTP-RCPT-TO: c@z.org\r\n"
            "Date: Tue, 5 Mar 2024 14:03:07 +0000\r\n"
            "From: gw@example.com\r\n"
            "Subject:  TirzelSMS Alert - ERROR\r\n"
            "\r\n"
            "Link down\r\nsecond line\r\n"
            "March 5, 2024 @ 14:03\r\n");
  EXPECT_NE(FormatAlertMail(kAlertInformation, "x", "a@x", "s", t)
                .find("Subject:  TirzelSMS Alert - Information\r\n"),
            std::string::npos);
  EXPECT_NE(FormatAlertMail(7, "x", "a@x", "s", t).find("Subject:  TirzelSMS Alert - Warning\r\n"),
            std::string::npos);
  EXPECT_EQ(FormatAlertMail(kAlertError, "x", " , ", "s", t), "");
}

// Settings that carry line breaks cannot add header lines or recipients.
TEST_F(AlertsTest, SettingsCannotInjectHeaders) {
  const platform::LocalTime t = platform::LocalNow();
  const std::string mail =
      FormatAlertMail(kAlertError, "text", "a@x.org\r\nBcc: evil@bad.org",
                      "gw@x.org\nX-PLENKOSMTP-RCPT-TO: evil@bad.org\r\nSubject: forged", t);
  const std::string header = mail.substr(0, mail.find("\r\n\r\n") + 2);
  std::vector<std::string> lines;
  for (size_t start = 0; start < header.size();) {
    const size_t end = header.find("\r\n", start);
    lines.push_back(header.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 5u) << header;
  EXPECT_EQ(lines[0].rfind("To: ", 0), 0u);
  EXPECT_EQ(lines[1], "X-PLENKOSMTP-RCPT-TO: a@x.orgBcc: evil@bad.org");
  EXPECT_EQ(lines[2].rfind("Date: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("From: ", 0), 0u);
  EXPECT_EQ(lines[4], "Subject:  TirzelSMS Alert - ERROR");
  EXPECT_EQ(header.find('\n'), header.find("\r\n") + 1);  // no bare line feeds
}

// The mail read back by Python's email package: the envelope line the relay
// reads, and a Date in the zone in force.
TEST_F(AlertsTest, AlertMailParsesWithTheRightDateAndZone) {
  platform::FakeClock clock(At(2024, 7, 1, 12, 0, 0));
  platform::ScopedClock scoped(&clock);
  const std::string script = Path("mail.py");
  WriteFile(script,
            "import email, email.utils, sys\n"
            "from email import policy\n"
            "with open(sys.argv[1], 'rb') as f:\n"
            "    m = email.message_from_binary_file(f, policy=policy.compat32)\n"
            "d = email.utils.parsedate_to_datetime(m['Date'])\n"
            "print(m['To'])\n"
            "print(m.get_all('X-PLENKOSMTP-RCPT-TO'))\n"
            "print(m['From'])\n"
            "print(m['Subject'])\n"
            "print(d.isoformat())\n"
            "print(repr(m.get_payload()))\n");
  struct Case {
    const char* tz;
    const char* iso;
  };
  // The same instant, 2024-07-01 12:00:00 UTC, in several zones.
  const Case cases[] = {
      {"UTC0", "2024-07-01T12:00:00+00:00"},
      {"CET-1", "2024-07-01T13:00:00+01:00"},
      {"EST5", "2024-07-01T07:00:00-05:00"},
      {"IST-5:30", "2024-07-01T17:30:00+05:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T14:00:00+02:00"},
  };
  const platform::SystemTime instant = clock.Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing_support::SetTimeZone(c.tz);
    ClearMails();
    ReportServiceEvent(kAlertWarning, "Queue growing");
    std::vector<platform::DirEntry> files = platform::ListDirectory(Path("PLENKOOUT"), "*.RFC");
    ASSERT_EQ(files.size(), 1u);
    const platform::LocalTime local = platform::ToLocalTime(instant);
    const std::string expected_body =
        "'Queue growing\\n" + FormatLocalDate(local) + " @ " + FormatLocalTime(local) + "\\n'";
    EXPECT_EQ(RunPython(script, Path("PLENKOOUT/" + files[0].name)),
              "admin@example.com\n['admin@example.com']\ngw@example.com\n"
              "TirzelSMS Alert - Warning\n" +
                  std::string(c.iso) + "\n" + expected_body + "\n");
  }
}

TEST_F(AlertsTest, DefaultSenderComesFromTheRelayDomain) {
  const std::string recip = "[GORVAN]\r\nAlertEMailRecip=admin@example.com\r\n";
  struct Case {
    const char* relay_ini;
    const char* from;
  };
  const Case cases[] = {
      {"[PLENKO]\r\nDomainName=mail.example.com\r\nHostName=host1\r\n",
       "From: TirzelSMS-Alert@mail.example.com\r\n"},
      {"[PLENKO]\r\nHostName=host1\r\n", "From: TirzelSMS-Alert@host1\r\n"},
      {"", "From: TirzelSMS-Alert@localhost\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay_ini);
    ClearMails();
    SetIni(recip, c.relay_ini);
    SendAlertEMail(kAlertError, "x");
    std::vector<std::string> mails = Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find(c.from), std::string::npos) << mails[0];
  }
}

TEST_F(AlertsTest, OnceADayMarkersAcrossADayChange) {
  platform::FakeClock clock(At(2024, 3, 5, 23, 59, 0));
  platform::ScopedClock scoped(&clock);
  const char* text = "Gateway not started, unable to allocate web port 8800";
  ReportErrorOncePerDay("SOCKET.ERR", kAlertError, text);
  clock.Advance(std::chrono::seconds(30));
  ReportErrorOncePerDay("SOCKET.ERR", kAlertError, text);  // same day: nothing
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_TRUE(testing_support::Exists(Path("SOCKET.ERR")));

  clock.Advance(std::chrono::seconds(31));  // 00:00:01 the next day
  ReportErrorOncePerDay("SOCKET.ERR", kAlertError, text);
  ReportErrorOncePerDay("SOCKET.ERR", kAlertError, text);
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Mails().size(), 2u);

  // Quota refusals: a warning once a day per account.
  ReportQuotaErrorOncePerDay("acct1", "Account acct1:  credit limit exceeded.");
  ReportQuotaErrorOncePerDay("acct1", "Account acct1:  credit limit exceeded.");
  ReportQuotaErrorOncePerDay("acct2", "Account acct2:  credit limit exceeded.");
  std::vector<platform::EventLogEntry> events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, platform::EventType::kWarning);
  EXPECT_EQ(events[2].text, "Account acct1:  credit limit exceeded.");
  EXPECT_TRUE(testing_support::Exists(Path("USERS/acct1/QUOTA.ERR")));
  EXPECT_TRUE(testing_support::Exists(Path("USERS/acct2/QUOTA.ERR")));
}

TEST_F(AlertsTest, QueueSizeAlertsAndResolution) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  SetIni(std::string(kMailIni) + "AlertEMailQueueSize=100\r\n");
  const std::string q = GetQueueDirectory();
  for (int i = 0; i < 120; ++i) WriteFile(q + StringPrintf("%08X.req", i), "");
  const std::string acct = GetQueueDirectory("acct1", 0);
  for (int i = 0; i < 30; ++i) WriteFile(acct + StringPrintf("%08X.REQ", i), "");
  WriteFile(q + "note.txt", "");
  ASSERT_TRUE(platform::EnsureDirectory(q + "dir.req"));
  EXPECT_EQ(CountQueuedMessages(), 150u);

  CheckQueueSizeAlert(CountQueuedMessages());
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject:  TirzelSMS Alert - Warning\r\n\r\n"
                          "Message Queue Size Alert:  150 messages are in the outbound SMS queue"),
            std::string::npos);
  clock.Advance(std::chrono::seconds(3600));
  CheckQueueSizeAlert(150);  // not more than an hour yet
  EXPECT_EQ(Mails().size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  CheckQueueSizeAlert(150);
  EXPECT_EQ(Mails().size(), 2u);

  ClearMails();
  CheckQueueSizeAlert(100);
  CheckQueueSizeAlert(90);
  mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject:  TirzelSMS Alert - Information\r\n\r\n"
                          "Resolved:  Message Queue Size no longer exceeds threshold "
                          "(100 messages in outbound SMS queue)"),
            std::string::npos);
  EXPECT_TRUE(Events().empty());  // queue alerts go by mail only
}

TEST_F(AlertsTest, ScanThreadAlertsAndStops) {
  SetIni(std::string(kMailIni) + "AlertEMailQueueSize=1\r\n");
  const std::string q = GetQueueDirectory();
  WriteFile(q + "00000001.req", "");
  WriteFile(q + "00000002.req", "");
  GatewayState& g = Gateway();
  const int32_t running = g.running_threads().load();
  std::thread scanner(ThreadScanAlerts, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Mails().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g.stop.store(true);
  scanner.join();
  g.stop.store(false);
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_EQ(g.running_threads().load(), running);
}

}  // namespace
}  // namespace gw
