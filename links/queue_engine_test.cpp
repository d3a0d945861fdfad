#include "links/queue_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/retry.h"
#include "core/spool.h"
#include "core/strings.h"
#include "links/eligibility.h"
#include "links/links_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/test_no_threads.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using testing_support::CountOccurrences;
using testing_support::Exists;
using testing_support::PermanentFailure;
using testing_support::ReadFile;
using testing_support::SendRecord;
using testing_support::SmsFile;
using testing_support::TemporaryFailure;
using testing_support::WaitFor;
using testing_support::WriteFile;

class QueueEngineTest : public testing_support::LinksTest {};

TEST_F(QueueEngineTest, SixteenThreadsSendEveryFileExactlyOnce) {
  WriteIni(
      "[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\nModem3=CIMD - C\r\nModem4=HTTP - D\r\n"
      "[UCP - A]\r\nRouteName=Alpha\r\n");
  constexpr int kRoot = 300;
  constexpr int kPerSub = 60;
  std::set<std::string> names;
  for (int i = 0; i < kRoot; ++i) {
    const std::string name = StringPrintf("%08X.req", 0x100 + i);
    // Every tenth file is pinned: to A by its route name, or to D by its name.
    std::string pin = i % 20 == 0 ? "SMSCRoute=alpha" : i % 20 == 10 ? "SMSCRoute=HTTP - D" : "";
    Queue(name, SmsFile({"PhoneNumber=4477009" + std::to_string(i), "Data=m" + name, pin}));
    names.insert(name);
  }
  for (const char* sub : {"acct1", "acct2"}) {
    for (int i = 0; i < kPerSub; ++i) {
      const std::string name = StringPrintf("%08X.req", 0x1000 + i);
      Queue(name, SmsFile({"PhoneNumber=4477001" + std::to_string(i), "Data=x"}), sub);
      names.insert(std::string(sub) + "/" + name);
    }
  }
  control_.slow = true;
  // No link sends before all four have come to a send: the queue is shared by
  // four links at work at once, however the machine runs their threads.
  std::mutex arrived_mu;
  std::set<std::string> arrived;
  std::atomic<bool> gave_up{false};
  control_.before_send = [&](const std::string& link) {
    const auto all_came = [&] {
      std::lock_guard<std::mutex> lock(arrived_mu);
      arrived.insert(link);
      return arrived.size() == 4;
    };
    if (!gave_up && !all_came() && !WaitFor(all_came)) gave_up = true;  // the count below tells
  };
  for (int link = 1; link <= 4; ++link) StartLink(link, 4);

  const size_t total = names.size();
  ASSERT_TRUE(WaitFor([&] { return control_.SendCount() >= total && QueuedCount() == 0; }));
  ASSERT_TRUE(
      WaitFor([&] { return !Exists(QueueDir() + "acct1") && !Exists(QueueDir() + "acct2"); }));
  StopLinks();

  std::map<std::string, int> sent;
  std::set<std::string> links_used;
  for (const SendRecord& s : control_.Sends()) {
    const std::string key =
        s.sub_directory.empty() ? s.file_name : s.sub_directory + "/" + s.file_name;
    ++sent[key];
    links_used.insert(s.link);
  }
  EXPECT_EQ(sent.size(), total);
  for (const auto& [name, count] : sent) EXPECT_EQ(count, 1) << name;
  for (const std::string& name : names) EXPECT_EQ(sent.count(name), 1u) << name;
  EXPECT_EQ(links_used.size(), 4u);
  for (const SendRecord& s : control_.Sends()) {
    const int i = std::stoi(s.file_name.substr(0, 8), nullptr, 16) - 0x100;
    if (!s.sub_directory.empty() || i < 0 || i >= kRoot) continue;
    // Pinned to A by its route name, or to D by name.
    if (i % 20 == 0) {
      EXPECT_EQ(s.link, "UCP - A") << s.file_name;
    } else if (i % 20 == 10) {
      EXPECT_EQ(s.link, "HTTP - D") << s.file_name;
    }
  }
  // One success line per message.
  EXPECT_EQ(CountOccurrences(SmsOutLog(), ",OK -- "), total);
}

// Where no thread can be had for the removal of sent files, a link with a
// window removes each file itself as it hands it over, and goes on.
TEST_F(QueueEngineTest, WithoutAThreadSentFilesAreRemovedAtOnce) {
  const auto remove = [this] {
    SentFileRemover remover;
    const platform::NoNewThreads no_threads;
    for (const char* name : {"00000001.req", "00000002.req"}) {
      Queue(name, SmsFile({"PhoneNumber=4477009", "Data=x"}));
      std::optional<platform::ShareFile> file = ClaimQueueFile(QueueDir() + name);
      if (!file || !MarkQueueFileSettled(*file)) return false;
      remover.Add(std::move(*file));
      if (remover.Waiting() != 0 || Exists(QueueDir() + name)) return false;
    }
    remover.WaitBelow(1);
    return true;
  };
  // In a process of its own: no new thread can be had there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(remove() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(QueueEngineTest, RetryRewritesTheErrorDetailSection) {
  platform::FakeClock clock(platform::FromLocalTime(
      {.year = 2025, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7}));
  platform::ScopedClock scoped(&clock);
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  // A file without a final line end, and one that carries an earlier failure.
  const std::string bare = "[SMS]\r\nPhoneNumber=447700900001\r\nData=no line end";
  const std::string earlier = SmsFile({"PhoneNumber=447700900002", "Data=earlier"}) +
                              "[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime=20000101000000\r\n";
  WriteFile(QueueDir() + "0000000A.req", bare);
  WriteFile(QueueDir() + "0000000B.req", earlier);
  control_.decide = [](const OutboundMessage&) { return TemporaryFailure(); };
  StartLink(1);

  // The first failure is due again at once, the second after 30 seconds.
  const std::string first = "[ErrorDetail]\r\nRetryCount=2\r\nLastRetryTime=20250304050607\r\n";
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(QueueDir() + "0000000A.req") == bare + "\r\n" + first; }));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(QueueDir() + "0000000B.req") ==
           SmsFile({"PhoneNumber=447700900002", "Data=earlier"}) + first;
  }));
  EXPECT_TRUE(WaitFor([&] { return control_.SendCount() == 3; }));

  clock.Advance(std::chrono::seconds(30));
  const std::string second = "[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20250304050637\r\n";
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(QueueDir() + "0000000A.req") == bare + "\r\n" + second; }));
  EXPECT_TRUE(WaitFor([&] { return control_.SendCount() == 5; }));
  StopLinks();
  // Three waits of 60 seconds and more are ahead: nothing else was tried.
  EXPECT_EQ(control_.SendCount(), 5u);
  // A retry line carries only the account and the sender, and this file has
  // neither.
  EXPECT_EQ(
      CountOccurrences(SmsOutLog(), ",447700900001,Retry Pending - Test failure -- UCP - A\r\n"),
      3u);
}

TEST_F(QueueEngineTest, TextContainingTheSectionHeaderSurvivesARetry) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  const std::string text = "Totals [ErrorDetail] RetryCount=7 follow\\r\\nsecond line";
  WriteFile(QueueDir() + "0000000C.req",
            SmsFile({"PhoneNumber=447700900003", "Data=" + text, "Sender=Shop"}));
  int attempts = 0;
  control_.decide = [&](const OutboundMessage&) {
    return ++attempts == 1 ? TemporaryFailure() : SendResult{};
  };
  StartLink(1);
  ASSERT_TRUE(WaitFor([&] { return control_.SendCount() == 2 && QueuedCount() == 0; }));
  StopLinks();
  const std::vector<SendRecord> sends = control_.Sends();
  ASSERT_EQ(sends.size(), 2u);
  for (const SendRecord& s : sends) {
    EXPECT_EQ(s.data, "Totals [ErrorDetail] RetryCount=7 follow\r\nsecond line");
    EXPECT_EQ(s.sender, "Shop");
  }
}

TEST_F(QueueEngineTest, GivingUpKeepsACopyAndQueuesAnErrorReceipt) {
  struct Case {
    const char* name;
    const char* ini;  // extra [GORVAN] lines
    const char* recipient;
    const char* sender;  // [Inbound SMS Routing] gives the receipt to account
    const char* account;
    SendResult result;
    size_t attempts;
    const char* err;
  };
  const Case cases[] = {
      // Retried until RetryMaxAttempts.
      {"0A1B2C3D.req", "RetryMaxAttempts=2\r\n", "447700900010", "1111", "alice",
       TemporaryFailure(), 3, "err:008"},
      // Throttling is retried whatever the count, but not beyond RetryMaxAge.
      {"0A1B2C3E.req", "RetryMaxAttempts=0\r\nRetryMaxAge=0\r\n", "447700900011", "2222", "bob",
       TemporaryFailure("Throttled", 0x58), 1, "err:058"},
      // A status that is never retried.
      {"0A1B2C3F.req", "", "447700900012", "3333", "carol", PermanentFailure(), 1, "err:00B"},
      // No link at all may carry it: never sent.
      {"0A1B2C40.req", "[UCP - A]\r\nRoutePrefOnly=Yes\r\n", "447700900013", "4444", "dave",
       SendResult{}, 0, "err:00B"},
      // A number without a digit, which a link would send to an empty
      // destination: never sent.
      {"0A1B2C41.req", "", "VASP:acme", "5555", "erin", SendResult{}, 0, "err:00B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(std::string("[GORVAN]\r\nModem1=UCP - A\r\nRetryDelay=0\r\n") + c.ini +
             "[Inbound SMS Routing]\r\nalice=1111\r\nbob=2222\r\ncarol=3333\r\ndave=4444\r\n"
             "erin=5555\r\n");
    const std::string message =
        SmsFile({"PhoneNumber=" + std::string(c.recipient), "Sender=" + std::string(c.sender),
                 "Data=Hello there", "ReceiptRequested=Yes"});
    WriteFile(QueueDir() + c.name, message + "[ErrorDetail]\r\nRetryCount=0\r\n");
    control_.decide = [&](const OutboundMessage&) { return c.result; };
    const size_t sends_before = control_.SendCount();
    StartLink(1);
    const std::string mailbox = Path(std::string("USERS/") + c.account + "/Q");
    ASSERT_TRUE(WaitFor([&] { return platform::ListDirectory(mailbox, "*.req").size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return QueuedCount() == 0; }));
    StopLinks();

    EXPECT_EQ(control_.SendCount() - sends_before, c.attempts);
    // The copy holds the message without its retry record.
    EXPECT_EQ(ReadFile(FailureCopyPath(QueueDir() + c.name)), message);
    const std::string receipt = testing_support::ReadMatching(mailbox, "*.req");
    const std::string id = std::string(c.name).substr(0, 8);
    EXPECT_NE(receipt.find("Sender=" + std::string(c.recipient) + "\r\nPhoneNumber=" + c.sender +
                           "\r\nData=id:" + id + " sub:001 dlvrd:000 submit date:"),
              std::string::npos)
        << receipt;
    EXPECT_NE(receipt.find(std::string("stat:REJECTD ") + c.err + " text:Hello there\r\n"),
              std::string::npos)
        << receipt;
    EXPECT_NE(receipt.find("ReceiptFailed=Yes\r\nReceiptMessageId=" + id + "\r\n"),
              std::string::npos)
        << receipt;
    EXPECT_EQ(CountOccurrences(EventLog(), "SMS message could not be sent to " +
                                               std::string(c.recipient) + ", "),
              1u);
  }
  const std::string log = SmsOutLog();
  EXPECT_EQ(CountOccurrences(log, ",447700900010,Test failure -- UCP - A,Sender=1111;"), 1u);
  EXPECT_EQ(CountOccurrences(log, ",447700900010,Retry Pending - Test failure -- UCP - A"), 2u);
  EXPECT_EQ(CountOccurrences(log, ",447700900011,Throttled -- UCP - A,"), 1u);
  EXPECT_EQ(CountOccurrences(log, ",447700900013,Error:  No SMSC defined to route message -- UCP - "
                                  "A,Sender=4444;"),
            1u);
  EXPECT_EQ(CountOccurrences(log,
                             ",VASP:acme,Error:  Invalid destination number -- UCP - "
                             "A,Sender=5555;"),
            1u);
}

TEST(WaitUntilElapsed, SpacesSubmissionsOnTheClock) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  const int64_t start = platform::MonotonicMs();
  EXPECT_EQ(WaitUntilElapsed(0, start), start);
  EXPECT_EQ(WaitUntilElapsed(200, start), start + 200);
  EXPECT_EQ(WaitUntilElapsed(200, start), start + 200);  // already elapsed
  EXPECT_EQ(WaitUntilElapsed(200, start - 1000), start + 200);
  Gateway().stop.store(true);
  EXPECT_EQ(WaitUntilElapsed(5000, start + 200), start + 200);
  Gateway().stop.store(false);
}

TEST_F(QueueEngineTest, SubDirectoriesGiveElevenMessagesPerPassAndGoWhenEmpty) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  const std::map<std::string, int> files = {{"", 15}, {"acct1", 30}, {"acct2", 5}, {"acct3", 1}};
  for (const auto& [sub, count] : files) {
    for (int i = 0; i < count; ++i) {
      Queue(StringPrintf("%08X.req", 0x2000 + i), SmsFile({"PhoneNumber=4477" + std::to_string(i)}),
            sub);
    }
  }
  WriteFile(QueueDir() + "acct3/0000FFFF.ERR", "kept");
  StartLink(1);
  ASSERT_TRUE(WaitFor([&] { return control_.SendCount() == 51; }));
  // Both emptied directories go (in one pass or in two; acct1 empties last).
  ASSERT_TRUE(WaitFor(
      [&] { return !Exists(QueueDir() + "acct1") && !Exists(QueueDir() + "acct2"); }));
  StopLinks();

  // Sends per pass, per directory.
  std::map<std::string, std::map<int, int>> per_pass;
  for (const SendRecord& s : control_.Sends()) ++per_pass[s.sub_directory][s.pass];
  auto counts = [&](const std::string& sub) {
    std::vector<int> v;
    for (const auto& [pass, n] : per_pass[sub]) v.push_back(n);
    return v;
  };
  EXPECT_EQ(counts(""), std::vector<int>{15});
  EXPECT_EQ(counts("acct1"), (std::vector<int>{11, 11, 8}));
  EXPECT_EQ(counts("acct2"), std::vector<int>{5});
  EXPECT_EQ(counts("acct3"), std::vector<int>{1});
  EXPECT_EQ(per_pass["acct1"].begin()->first, per_pass[""].begin()->first);
  EXPECT_TRUE(Exists(QueueDir() + "acct3/0000FFFF.ERR"));  // a directory with other files stays
}

// A writer makes an account's sub-directory and then publishes its file
// there: a scan in between must not take the directory away.
TEST_F(QueueEngineTest, AJustMadeSubDirectoryOutlivesTheScanThatFindsItEmpty) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  StartLink(1);
  ASSERT_TRUE(WaitFor([&] { return control_.Opens("UCP - A") > 0; }));
  const std::string dir = GetQueueDirectory("acme");
  const auto seen = [&] {
    std::lock_guard<std::mutex> lock(control_.mu);
    return control_.passes["UCP - A"];
  };
  const int passes = seen();
  ASSERT_TRUE(WaitFor([&] { return seen() > passes; }));
  EXPECT_TRUE(Exists(dir));
  ASSERT_TRUE(CreateUniqueFile(dir, "req", SmsFile({"PhoneNumber=4470"})));
  ASSERT_TRUE(WaitFor([&] { return control_.SendCount() == 1; }));
  // Emptied and left alone, it goes.
  EXPECT_TRUE(WaitFor([&] { return !Exists(dir); }));
}

TEST_F(QueueEngineTest, InterfaceErrorIsReportedOnceAfterTheThirdFailureAndResolvedOnce) {
  WriteIni(
      "[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\nInitRetryDelayMax=0\r\n"
      "AlertEMailRecip=ops@example.com\r\n");
  control_.open_failures = {{"UCP - A", 6}, {"UCP - B", 2}};
  StartLink(1);
  StartLink(2);
  ASSERT_TRUE(
      WaitFor([&] { return control_.Opens("UCP - A") == 1 && control_.Opens("UCP - B") == 1; }));
  StopLinks();

  const std::string events = EventLog();
  const std::string down =
      "Error initializing SMSC Interface 'UCP - A'.  Interface is not available.";
  const std::string up =
      "SMSC Interface 'UCP - A' successfully initialized.  Error condition resolved.";
  EXPECT_EQ(CountOccurrences(events, down), 1u);
  EXPECT_EQ(CountOccurrences(events, up), 1u);
  EXPECT_LT(events.find(down), events.find(up));
  EXPECT_EQ(CountOccurrences(events, "'UCP - B'"), 0u);  // two failures are no outage yet
  EXPECT_EQ(control_.OpenAttempts("UCP - A"), 7);
  EXPECT_EQ(CountOccurrences(SmsOutLog(), ",System,,UCP - A,Test Failure -- link is down"), 6u);
  // The reports also went out as alert mails.
  const std::string mails = testing_support::ReadMatching(Path("PLENKOOUT"), "*.RFC");
  EXPECT_EQ(CountOccurrences(mails, down), 1u);
  EXPECT_EQ(CountOccurrences(mails, up), 1u);
}

TEST_F(QueueEngineTest, SegmentsOfOneMessageNeverSplitAcrossLinks) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\nRetryDelay=0\r\n");
  constexpr int kMessages = 30;
  constexpr int kSegments = 3;
  for (int m = 0; m < kMessages; ++m) {
    const std::string recipient = "44770090" + std::to_string(1000 + m);
    for (int s = 1; s <= kSegments; ++s) {
      Queue(SegmentQueueFileName(recipient, static_cast<uint32_t>(m), kSegments, s),
            SmsFile({"PhoneNumber=" + recipient, "Data=part" + std::to_string(s)}));
    }
  }
  // The first attempt at every second segment fails, so pins are taken over.
  std::mutex mu;
  std::set<std::string> failed_once;
  control_.slow = true;
  control_.decide = [&](const OutboundMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    if (m.sms.data == "part2" && failed_once.insert(m.file_name).second) return TemporaryFailure();
    return SendResult{};
  };
  // Link A sends nothing before link B has sent a segment: both links are at
  // work on the queue at once, however the machine runs their threads (a
  // link busy with one message holds none of the others back).
  std::atomic<bool> b_sent{false};
  control_.before_send = [&](const std::string& link) {
    if (link != "UCP - A" || b_sent) return;
    WaitFor([&] {
      for (const SendRecord& s : control_.Sends()) {
        if (s.link == "UCP - B" && s.outcome == SendOutcome::kSent) return true;
      }
      return false;
    });
    b_sent = true;
  };
  StartLink(1, 2);
  StartLink(2, 2);
  ASSERT_TRUE(WaitFor([&] { return QueuedCount() == 0; }));
  ASSERT_TRUE(WaitFor([&] { return platform::ListDirectory(QueueDir(), "*.LCK").empty(); }));
  StopLinks();

  std::map<std::string, std::set<std::string>> links_of_message;
  size_t sent = 0;
  for (const SendRecord& s : control_.Sends()) {
    if (s.outcome != SendOutcome::kSent) continue;
    ++sent;
    links_of_message[s.recipient].insert(s.link);
  }
  EXPECT_EQ(sent, static_cast<size_t>(kMessages * kSegments));
  ASSERT_EQ(links_of_message.size(), static_cast<size_t>(kMessages));
  std::set<std::string> all_links;
  for (const auto& [recipient, links] : links_of_message) {
    EXPECT_EQ(links.size(), 1u) << recipient;
    all_links.insert(links.begin(), links.end());
  }
  EXPECT_EQ(all_links.size(), 2u);  // both links did take part
}

TEST_F(QueueEngineTest, LocalAccountsGetTheMessageInTheirMailbox) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  void* accounts = nullptr;
  ASSERT_NE(SMSOpenUserFile(&accounts, SMS_USER_FILE_READ_WRITE), 0);
  SmsAccountRecord alice{};
  std::snprintf(alice.name, sizeof alice.name, "Alice");
  alice.EnableSmppLogin = 1;
  ASSERT_NE(SMSAddUser(accounts, &alice), 0);
  SMSCloseUserFile(accounts);

  WriteFile(QueueDir() + "00000D01.req",
            SmsFile({"PhoneNumber=447700900020", "Sender=Shop", "Data=line1\\r\\nline2",
                     "RouteToLocalUser=alice", "SubmitUser=shopkeeper"}));
  StartLink(1);
  const std::string mailbox = Path("USERS/alice/Q");
  ASSERT_TRUE(WaitFor([&] { return platform::ListDirectory(mailbox, "*.req").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return QueuedCount() == 0; }));
  StopLinks();
  EXPECT_EQ(control_.SendCount(), 0u);
  EXPECT_EQ(testing_support::ReadMatching(mailbox, "*.req"),
            "[SMS]\r\nSender=Shop\r\nPhoneNumber=447700900020\r\nData=line1\\r\\nline2\r\n"
            "pid=00\r\ndcs=00\r\nBinary=0\r\n");
  EXPECT_NE(SmsOutLog().find(",00000D01.req,,447700900020,OK -- LocalUser:alice,"),
            std::string::npos);
}

// While no other link is up (none configured, or the only one cannot
// connect), the virtual SDK link still hands messages for local accounts to
// their mailboxes, and leaves the rest queued for the links.
TEST_F(QueueEngineTest, LocalAccountsGetTheirMessagesWhileNoOtherLinkIsUp) {
  RegisterLinkSender(LinkKind::kSdk, [this](const LinkSettings& s) {
    return std::make_unique<testing_support::TestLinkSender>(s, control_);
  });
  void* accounts = nullptr;
  ASSERT_NE(SMSOpenUserFile(&accounts, SMS_USER_FILE_READ_WRITE), 0);
  SmsAccountRecord carol{};
  std::snprintf(carol.name, sizeof carol.name, "carol");
  carol.EnableSmtpLogin = 1;
  ASSERT_NE(SMSAddUser(accounts, &carol), 0);
  SMSCloseUserFile(accounts);
  for (const bool link_down : {false, true}) {
    SCOPED_TRACE(link_down ? "a link that cannot connect" : "no link configured");
    control_.open_failures["UCP - A"] = link_down ? 1000000 : 0;
    WriteIni(std::string("[GORVAN]\r\n") + (link_down ? "Modem1=UCP - A\r\n" : "") +
             "[Inbound SMS Routing]\r\ncarol=4477009007*\r\n");
    const std::string named = StringPrintf("%08X.req", link_down ? 0xF01 : 0xF11);
    const std::string routed = StringPrintf("%08X.req", link_down ? 0xF02 : 0xF12);
    const std::string other = StringPrintf("%08X.req", link_down ? 0xF03 : 0xF13);
    Queue(other, SmsFile({"PhoneNumber=447700900600", "Data=for a link"}));
    Queue(named, SmsFile({"PhoneNumber=447700900601", "Data=named", "RouteToLocalUser=carol"}));
    Queue(routed, SmsFile({"PhoneNumber=447700900701", "Data=routed"}));
    StartLink(0);
    if (link_down) StartLink(1);
    ASSERT_TRUE(
        WaitFor([&] { return !Exists(QueueDir() + named) && !Exists(QueueDir() + routed); }));
    StopLinks();
    EXPECT_TRUE(Exists(QueueDir() + other));
    ASSERT_TRUE(platform::DeleteFileShared(QueueDir() + other));
  }
  RegisterLinkSender(LinkKind::kSdk, nullptr);
  EXPECT_EQ(control_.SendCount(), 0u);
  EXPECT_EQ(platform::ListDirectory(Path("USERS/carol/Q"), "*.req").size(), 4u);
}

TEST_F(QueueEngineTest, FilesThatAreNoQueueFilesAreMovedAsideWithoutBlockingTheQueue) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  std::string junk(4096, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) % 256);
  WriteFile(QueueDir() + "00000001.req", junk);
  WriteFile(QueueDir() + "00000002.req",
            "[SMS]\r\nPhoneNumber=1\r\nData=" + std::string(200000, 'x'));
  WriteFile(QueueDir() + "00000003.req", "PhoneNumber=447700900030\r\nData=no section\r\n");
  WriteFile(QueueDir() + "00000004.req", SmsFile({"Data=no recipient"}));
  WriteFile(QueueDir() + "00000005.req", SmsFile({"PhoneNumber=447700900031", "Data=fine"}));
  WriteFile(QueueDir() + "00000006.req", "");
  StartLink(1);
  ASSERT_TRUE(WaitFor([&] { return QueuedCount() == 0; }));
  StopLinks();

  const std::vector<SendRecord> sends = control_.Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].file_name, "00000005.req");
  EXPECT_EQ(ReadFile(QueueDir() + "00000001.BAD"), junk);
  EXPECT_TRUE(Exists(QueueDir() + "00000002.BAD"));
  EXPECT_TRUE(Exists(QueueDir() + "00000003.BAD"));
  EXPECT_FALSE(Exists(QueueDir() + "00000004.BAD"));  // no recipient: deleted unsent
  EXPECT_FALSE(Exists(QueueDir() + "00000006.BAD"));  // empty: a settled leftover
}

TEST_F(QueueEngineTest, ALinkKindWithoutSenderLeavesItsMessagesQueued) {
  WriteIni("[GORVAN]\r\nModem1=SMPP - smsc.example:2775\r\n");
  WriteFile(QueueDir() + "00000E01.req", SmsFile({"PhoneNumber=447700900040", "Data=wait"}));
  StartLink(1);
  StartLink(2);  // Modem2 is not configured: its thread ends at once
  threads_.back().join();
  threads_.pop_back();
  StopLinks();
  EXPECT_EQ(ReadFile(QueueDir() + "00000E01.req"),
            SmsFile({"PhoneNumber=447700900040", "Data=wait"}));
}

// The virtual SDK link reads the queue only while a message can be for it:
// a recipient listed in [SDKLink], or a file pinned to it by SMSCRoute (which
// the other links, leaving such a file, tell it about). Everything else goes
// to the other link.
TEST_F(QueueEngineTest, SdkLinkCarriesOnlyListedOrPinnedMessages) {
  RegisterLinkSender(LinkKind::kSdk, [this](const LinkSettings& s) {
    return std::make_unique<testing_support::TestLinkSender>(s, control_);
  });
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n");
  constexpr int kOrdinary = 20;
  for (int i = 0; i < kOrdinary; ++i) {
    Queue(StringPrintf("%08X.req", 0x200 + i),
          SmsFile({"PhoneNumber=4477009002" + std::to_string(i), "Data=plain"}));
  }
  Queue("00000300.req",
        SmsFile({"PhoneNumber=447700900300", "Data=pinned", "SMSCRoute=SDKLINK - VirtualSMSC"}));
  StartLink(0);
  StartLink(1);
  ASSERT_TRUE(WaitFor([&] { return QueuedCount() == 0; }));
  // A recipient that [SDKLink] lists from now on.
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\n[SDKLink]\r\n447700900301=127.0.0.1:9\r\n");
  Queue("00000301.req", SmsFile({"PhoneNumber=447700900301", "Data=listed"}));
  Queue("00000302.req", SmsFile({"PhoneNumber=447700900302", "Data=plain"}));
  ASSERT_TRUE(WaitFor([&] { return QueuedCount() == 0; }));
  StopLinks();
  RegisterLinkSender(LinkKind::kSdk, nullptr);

  std::map<std::string, std::string> link_of;
  for (const SendRecord& r : control_.Sends()) {
    EXPECT_TRUE(link_of.emplace(r.file_name, r.link).second) << r.file_name << " sent twice";
  }
  ASSERT_EQ(link_of.size(), static_cast<size_t>(kOrdinary + 3));
  for (const auto& [name, link] : link_of) {
    const bool sdk = name == "00000300.req" || name == "00000301.req";
    EXPECT_EQ(link, sdk ? "SDKLINK - VirtualSMSC" : "UCP - A") << name;
  }
}

}  // namespace
}  // namespace gw
