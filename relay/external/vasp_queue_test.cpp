#include "relay/external/vasp_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/retry.h"
#include "core/traffic_log.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "tests/relay_vasp/vasp_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using vasp_testing::BuildPdu;
using vasp_testing::ByteValue;
using vasp_testing::TextValue;
using vasp_testing::VaspQueueTest;

platform::SystemTime At(int y, int mo, int d, int h, int mi, int s = 0) {
  platform::LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return platform::FromLocalTime(t);
}

TEST(VaspRetryGateTest, WaitGrowsToFifteenMinutesAndGiveUpRules) {
  testing_support::SetTimeZone("UTC0");
  struct Case {
    uint32_t count;
    const char* last;
    const char* first;
    uint32_t max_attempts;
    platform::SystemTime now;
    VaspRetryGate want;
  };
  const Case cases[] = {
      {0, "", "", 0, At(2024, 1, 1, 0, 0), VaspRetryGate::kProceed},
      // One minute per retry.
      {4, "20240101120000", "20240101110000", 0, At(2024, 1, 1, 12, 3), VaspRetryGate::kWait},
      {4, "20240101120000", "20240101110000", 0, At(2024, 1, 1, 12, 4), VaspRetryGate::kProceed},
      // At most fifteen.
      {20, "20240101120000", "", 0, At(2024, 1, 1, 12, 14, 59), VaspRetryGate::kWait},
      {20, "20240101120000", "", 0, At(2024, 1, 1, 12, 15), VaspRetryGate::kProceed},
      // More than ten retries once a day has passed.
      {11, "20240101000000", "20240101000000", 0, At(2024, 1, 3, 0, 0), VaspRetryGate::kGiveUp},
      {10, "20240101000000", "20240101000000", 0, At(2024, 1, 3, 0, 0), VaspRetryGate::kProceed},
      // More than VASPQRetryMaxAttempts.
      {6, "20240101000000", "20240101000000", 5, At(2024, 1, 1, 1, 0), VaspRetryGate::kGiveUp},
      {5, "20240101000000", "20240101000000", 5, At(2024, 1, 1, 1, 0), VaspRetryGate::kProceed},
      // No readable first attempt: never given up.
      {99, "20240101000000", "", 5, At(2025, 1, 1, 0, 0), VaspRetryGate::kProceed},
      {99, "20240101000000", "2024AB01000000", 5, At(2025, 1, 1, 0, 0), VaspRetryGate::kProceed},
      // An unreadable last retry counts as 2000-01-01.
      {3, "garbage", "", 0, At(2024, 1, 1, 0, 0), VaspRetryGate::kProceed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckVaspRetryGate(c.count, c.last, c.first, c.max_attempts, c.now), c.want)
        << c.count << " " << c.last << " " << c.first;
  }
  EXPECT_EQ(FormatLocalTimestamp(platform::ToLocalTime(At(2024, 2, 3, 4, 5, 6))), "20240203040506");
}

TEST(ParseMM1RecipsTest, ListsToCcBccInOrderUpToContentType) {
  // To as text with a type suffix, Cc as an encoded string with a charset,
  // Bcc plain, a short-integer To that is skipped, and a To after the
  // Content-Type that must not be read.
  std::vector<uint8_t> pdu = {0x8C, 0x80};
  auto add = [&](std::initializer_list<uint8_t> bytes) { pdu.insert(pdu.end(), bytes); };
  auto add_text = [&](uint8_t code, std::string_view text) {
    pdu.push_back(code);
    pdu.insert(pdu.end(), text.begin(), text.end());
    pdu.push_back(0);
  };
  add_text(0x97, "+4911/TYPE=PLMN");
  add({0x82, 0x09, 0xEA, 'c', 'c', '@', 'x', '.', 'd', 'e', 0});  // length 9: charset, text, NUL
  add({0x97, 0x81});
  add_text(0x81, "+4933/type=plmn");
  add({0x84, 0x83});
  add_text(0x97, "+4999");
  EXPECT_EQ(ParseMM1Recips(pdu), (std::vector<std::string>{"TO:+4911", "CC:cc@x.de", "BCC:+4933"}));

  // Truncated or hostile header blocks end the walk without reading past.
  for (size_t cut = 0; cut < pdu.size(); ++cut) {
    ParseMM1Recips(std::span<const uint8_t>(pdu.data(), cut));
  }
  const std::vector<uint8_t> hostile = {0x97, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80};
  EXPECT_TRUE(ParseMM1Recips(hostile).empty());
}

class VaspQueueUnitTest : public VaspQueueTest {};

TEST_F(VaspQueueUnitTest, EmbedSenderAddressMarksSubjectWithinFortyCharacters) {
  SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\n");
  Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
  struct Case {
    const char* sender;
    const char* subject;
    const char* want;
  };
  const Case cases[] = {
      {"+4912345/TYPE=PLMN", "Hello", "(FM:+4912345/TYPE=PLMN) Hello"},
      {"bob@relay.example", "Hi", "(FM:bob) Hi"},
      {"bob@other.example", "Hi", "(FM:bob@other.example) Hi"},
      // An old mark behind a short prefix that is repeated after it.
      {"+49", "Re: (FM:+11) Re: news", "(FM:+49) Re: news"},
      // Without a repeated prefix the text around the old mark stays.
      {"+49", "ab (FM:+11) news", "(FM:+49) ab news"},
      {"+4912345", "A subject far longer than the room that is left",
       "(FM:+4912345) A subject far longer than "},
      // A long sender leaves no room for the subject.
      {"abcdefghijklmnopqrstuvwxyz0123456789@x.y", "Lost",
       "(FM:abcdefghijklmnopqrstuvwxyz012345678)"},
      // The room ends inside a character: it is cut before it.
      {"+4912345", "abcdefghijklmnopqrstuvwxy\xC3\xA9", "(FM:+4912345) abcdefghijklmnopqrstuvwxy"},
  };
  for (const auto& c : cases) {
    std::string subject = c.subject;
    EmbedSenderAddress(c.sender, subject);
    EXPECT_EQ(subject, c.want) << c.sender << " / " << c.subject;
    EXPECT_LE(subject.size(), 40u);
  }
  // The gateway learns that marks are in use.
  EXPECT_EQ(RelayIniString("PLENKO", "EmbedSenderAddressEnabled"), "Yes");
  Relay().ini_path.clear();
}

TEST_F(VaspQueueUnitTest, SubjectIsTakenAsUtf8OrTranslatedDefault) {
  struct Case {
    std::vector<uint8_t> value;  // the Subject field's value; empty: no field
    std::string want;
  };
  const Case cases[] = {
      {TextValue("Plain"), "Plain"},
      {{0x07, 0x84, 'C', 'a', 'f', 0xE9, '!', 0}, "Caf\xC3\xA9!"},  // iso-8859-1
      {{0x04, 0xEA, 'O', 'K', 0}, "OK"},                            // utf-8
      {TextValue(std::string(200, 'x')), std::string(149, 'x')},
      // Cut between characters, never inside one.
      {[] {
         std::string text = "xx";
         for (int i = 0; i < 74; ++i) text += "\xC3\xA9";
         return TextValue(text);
       }(),
       [] {
         std::string text = "xx";
         for (int i = 0; i < 73; ++i) text += "\xC3\xA9";
         return text;
       }()},
      // UCS-2 by its length: its zero octets are halves of letters ("Ab"
      // and the euro), only a zero unit ends it.
      {{0x0B, 0x02, 0x03, 0xE8, 0x00, 'A', 0x00, 'b', 0x20, 0xAC, 0x00, 0x00}, "Ab\xE2\x82\xAC"},
      {{0x09, 0x02, 0x03, 0xE8, 0x00, 'A', 0x00, 0x00, 0x00, 'b'}, "A"},
      // UTF-16 with a byte-order mark for the low octet first, a surrogate
      // pair (a face) joined.
      {{0x0D, 0x02, 0x03, 0xF7, 0xFF, 0xFE, 'A', 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00},
       "A\xF0\x9F\x98\x80"},
      // UTF-16BE, and a length longer than the field: nothing is read.
      {{0x07, 0x02, 0x03, 0xF5, 0x04, 0x1F, 0x04, 0x40}, "\xD0\x9F\xD1\x80"},
      {{0x1E, 0x02, 0x03, 0xF5, 0x04, 0x1F}, "Multimedia Message"},
      // The quote octet before a text beginning above 0x7F is no part of it.
      {TextValue("\x7F\xD0\x9F\xD1\x80"), "\xD0\x9F\xD1\x80"},
      {{}, "Multimedia Message"},
      {{0x00}, "Multimedia Message"},  // too short to count
  };
  for (const auto& c : cases) {
    std::vector<vasp_testing::PduField> fields;
    if (!c.value.empty()) fields.push_back({0x96, c.value});
    const std::string subject = GetVaspSubject(BuildPdu(0x80, fields));
    EXPECT_EQ(subject, c.want) << testing::PrintToString(c.value);
  }
}

TEST_F(VaspQueueUnitTest, RecipientBelongsByRouteListOrRoutingTable) {
  SetIni("", "[PLENKO]\r\nDefaultOutboundRoute=alpha\r\n");
  struct Case {
    const char* value;
    const char* route;
    bool want;
    const char* address;
  };
  const Case cases[] = {
      {"+4911/TYPE=VASP:alpha:beta", "alpha", true, "+4911"},
      {"+4911/TYPE=VASP:alpha:beta", "ALPHA", true, "+4911"},
      {"+4911/type=vasp:alpha:beta", "beta", true, "+4911"},
      {"+4911/TYPE=VASP:alpha:beta", "alph", false, "+4911"},
      {"+4911/TYPE=VASP:alpha:beta", "alphabet", false, "+4911"},
      // Without a route list the routing table decides (here its default).
      {"+4922", "alpha", true, "+4922"},
      {"+4922/TYPE=PLMN", "beta", false, "+4922"},
  };
  for (const auto& c : cases) {
    std::string address;
    EXPECT_EQ(VaspRecipientBelongsToRoute(c.value, c.route, "+4910", address), c.want)
        << c.value << " " << c.route;
    EXPECT_EQ(address, c.address);
  }
}

TEST_F(VaspQueueUnitTest, SettingsDefaultsClientChoiceAndSender) {
  struct Case {
    const char* lines;
    VaspClientKind kind;
    uint32_t max_recips;
  };
  const Case cases[] = {
      {"Protocol=MM7\r\nServer=http://h/p\r\n", VaspClientKind::kMM7, 100},
      {"Protocol=mm1\r\nServer=h\r\nMaxRecips=0\r\n", VaspClientKind::kMM1, 5},
      {"Protocol=EAIF\r\nServer=h\r\n", VaspClientKind::kEAIF, 10},
      {"Protocol=MM4\r\nServer=h\r\n", VaspClientKind::kMM4, 1},
      {"Protocol=MM7\r\nServer=h\r\nLogicaCMG=Yes\r\n", VaspClientKind::kLogicaCMG, 1},
      {"Protocol=MM7\r\nServer=h\r\nLogicaCMG=Yes\r\nAnnyWay=1\r\n", VaspClientKind::kAnnyWay, 100},
      {"Protocol=MM7\r\nServer=h\r\nPHPMultipartPost=Yes\r\n", VaspClientKind::kPHPMultipartPost,
       100},
      {"Protocol=MM7\r\nServer=h\r\nPHPMultipartPost=Yes\r\nFirstHop=Yes\r\n", VaspClientKind::kMM7,
       100},
      {"Protocol=EricssonMM7\r\nServer=h\r\nMaxRecips=3\r\n", VaspClientKind::kEricssonMM7, 3},
      {"Protocol=MM7\r\n", VaspClientKind::kNone, 100},
      {"Protocol=Carrier\r\nServer=h\r\n", VaspClientKind::kNone, 100},
  };
  for (const auto& c : cases) {
    WriteRoute("r", c.lines);
    const VaspRouteSettings s = ReadVaspRouteSettings("r");
    EXPECT_EQ(ChooseVaspClient(s), c.kind) << c.lines;
    EXPECT_EQ(s.max_recips, c.max_recips) << c.lines;
  }
  WriteRoute("r", "Server=HTTPS://mm7.example:8443/x\r\nHttpTimeout=0\r\nSupportCC=No\r\n");
  const VaspRouteSettings s = ReadVaspRouteSettings("R");
  EXPECT_EQ(s.server, "mm7.example:8443/x");
  EXPECT_TRUE(s.use_ssl);
  EXPECT_EQ(s.http_timeout, 120);
  EXPECT_FALSE(s.support_cc);

  ClaimedVaspEntry entry;
  VaspRouteSettings route;
  route.sender_address = "12345";
  entry.sender_address = "+4910/TYPE=PLMN";
  EXPECT_EQ(VaspSenderTowardRoute(entry, route), "+4910/TYPE=PLMN");
  route.force_sender_address = true;
  EXPECT_EQ(VaspSenderTowardRoute(entry, route), "12345/TYPE=PLMN");
  route.sender_address = "app@vasp.example";
  EXPECT_EQ(VaspSenderTowardRoute(entry, route), "app@vasp.example");
  route.force_sender_address = false;
  entry.sender_address.clear();
  EXPECT_EQ(VaspSenderTowardRoute(entry, route), "app@vasp.example");
}

TEST_F(VaspQueueUnitTest, SchedulerStartsMissingWorkersOnly) {
  WriteRoute("alpha", "Protocol=MM7\r\nThreadCount=3\r\n");
  WriteRoute("beta", "Protocol=MM7\r\n");
  WriteRoute("gamma", "Protocol=MM7\r\nThreadCount=2\r\n");
  WriteRoute(".hidden", "Protocol=MM7\r\n");
  // beta's worker runs (it holds its lock); gamma's index 1 left a stale lock.
  auto held = platform::ShareFile::Open(GetVASPQLockFileName("beta", 0),
                                        platform::FileAccess::kReadWrite, platform::kShareRead,
                                        platform::FileDisposition::kCreateAlways, true);
  ASSERT_TRUE(held.has_value());
  testing_support::WriteFile(GetVASPQLockFileName("gamma", 1), "");
  EXPECT_NE(GetVASPQLockFileName("gamma", 1).find("VASPOUT/gamma/VASPQ1.LCK"), std::string::npos);

  std::vector<std::string> started;
  StartMissingVaspWorkers([&](std::string argument) {
    started.push_back(std::move(argument));
    return true;
  });
  EXPECT_EQ(started, (std::vector<std::string>{"alpha", "alpha,1", "alpha,2", "gamma", "gamma,1"}));
  EXPECT_FALSE(Exists(GetVASPQLockFileName("gamma", 1)));

  // A worker whose index is no longer wanted ends at its next pass.
  WriteRoute("alpha", "Protocol=MM7\r\nThreadCount=1\r\n");
  VaspWorkerState worker;
  worker.route = "alpha";
  worker.thread_index = 2;
  EXPECT_FALSE(RunVaspQueuePass(worker));
  worker.thread_index = 0;
  EXPECT_TRUE(RunVaspQueuePass(worker));
}

// The worker against a recording client installed for MM4 routes.
class VaspWorkerTest : public VaspQueueTest {
 protected:
  void SetUp() override {
    VaspQueueTest::SetUp();
    WriteRoute("alpha", "Protocol=MM4\r\nServer=peer.example\r\nMaxRecips=3\r\n");
    worker_.route = "alpha";
    VaspServices().mm4 = [this](VaspBatch& batch) {
      std::vector<std::string> got;
      for (size_t i = batch.first; i <= batch.last; ++i) got.push_back(batch.entry.recipients[i]);
      batches_.push_back(got);
      senders_.push_back(batch.sender);
      if (action_) action_(batch);
    };
  }
  void Process(const std::string& mms, uint32_t max_attempts = 0) {
    ProcessVaspQueueEntry(worker_, QueueDir(), mms, max_attempts);
  }
  std::string Routing(const std::string& base, const std::string& key) {
    return platform::GetProfileString(QueueDir() + base + ".INI", "Routing", key, "");
  }

  VaspWorkerState worker_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> senders_;
  std::function<void(VaspBatch&)> action_;
};

TEST_F(VaspWorkerTest, BatchesOwnRecipientsAndRecordsOutcomes) {
  const auto pdu = BuildPdu(0x80, {{0x96, TextValue("Subj")}});
  std::vector<std::string> recipients;
  for (int i = 1; i <= 7; ++i) recipients.push_back("+49" + std::to_string(i) + "/TYPE=VASP:alpha");
  recipients.insert(recipients.begin() + 2, "+4988/TYPE=VASP:beta");
  const std::string mms = WriteEntry("0000000A", pdu, recipients);
  // The first batch is sent, the second rejected, the third fails for now.
  int call = 0;
  action_ = [&](VaspBatch& batch) {
    ++call;
    for (size_t i = batch.first; i <= batch.last; ++i) {
      if (call == 1) VaspRecipientSent(batch, i, 100);
      if (call == 2) VaspRecipientRejected(batch, i, 100, "Subj", "Unknown user");
    }
    if (call == 3) VaspMarkRetry(batch, "peer away");
  };
  Process(mms);
  ASSERT_EQ(batches_.size(), 3u);
  EXPECT_EQ(batches_[0], (std::vector<std::string>{"+491", "+492", "+493"}));
  EXPECT_EQ(batches_[1], (std::vector<std::string>{"+494", "+495", "+496"}));
  EXPECT_EQ(batches_[2], (std::vector<std::string>{"+497"}));
  EXPECT_EQ(senders_[0], "+4910/TYPE=PLMN");
  EXPECT_EQ(worker_.finished, 6u);
  // Finished keys are gone; beta's and the failed one stay.
  EXPECT_EQ(RemainingKeys("0000000A"), (std::vector<std::string>{"Recip3", "Recip8"}));
  EXPECT_EQ(Routing("0000000A", "RetryCount"), "1");
  EXPECT_EQ(Routing("0000000A", "LastRetryTime").size(), 14u);
  EXPECT_EQ(Routing("0000000A", "FirstAttemptTime"), Routing("0000000A", "LastRetryTime"));
  // Three rejection reports toward the phone sender.
  const auto reports = SpoolFiles("PLENKOIN");
  ASSERT_EQ(reports.size(), 3u);
  const std::string report = ReadFile(Path("PLENKOIN/" + reports[0]));
  EXPECT_NE(report.find("X-Mms-Status-Text: Unknown user\r\n"), std::string::npos);
  EXPECT_NE(report.find("X-Mms-Message-ID: \"own-1@relay\"\r\n"), std::string::npos);

  // The retry waits a minute; a second retry keeps the first attempt time.
  batches_.clear();
  Process(mms);
  EXPECT_TRUE(batches_.empty());
  const std::string first = Routing("0000000A", "FirstAttemptTime");
  platform::WriteProfileString(QueueDir() + "0000000A.INI", "Routing", "LastRetryTime",
                               std::string_view("20000101000000"));
  call = 2;
  Process(mms);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0], (std::vector<std::string>{"+497"}));
  EXPECT_EQ(Routing("0000000A", "RetryCount"), "2");
  EXPECT_EQ(Routing("0000000A", "FirstAttemptTime"), first);
}

TEST_F(VaspWorkerTest, EntryLifecycleEdges) {
  const auto pdu = BuildPdu(0x80, {});
  // An entry without recipients is deleted whole.
  const std::string empty = WriteEntry("00000001", pdu, {});
  Process(empty);
  EXPECT_FALSE(Exists(QueueDir() + "00000001.MMS"));
  EXPECT_FALSE(Exists(QueueDir() + "00000001.INI"));

  // An entry for other routes only is left alone, without a retry mark.
  const std::string other = WriteEntry("00000002", pdu, {"+491/TYPE=VASP:beta"});
  Process(other);
  EXPECT_TRUE(batches_.empty());
  EXPECT_EQ(Routing("00000002", "RetryCount"), "");

  // An entry that another worker holds is skipped.
  const std::string held = WriteEntry("00000003", pdu, {"+491/TYPE=VASP:alpha"});
  {
    auto claim = platform::ShareFile::OpenClaim(QueueDir() + held);
    ASSERT_TRUE(claim.has_value());
    Process(held);
    EXPECT_TRUE(batches_.empty());
  }
  // A route without a client marks the entry for retry.
  WriteRoute("alpha", "Protocol=MM1\r\nServer=peer.example\r\n");
  Process(held);
  EXPECT_TRUE(batches_.empty());
  EXPECT_EQ(Routing("00000003", "RetryCount"), "1");

  // Given up: moved into ERROR with both files, and told of.
  const std::string old =
      WriteEntry("00000004", pdu, {"+491/TYPE=VASP:alpha"},
                 "MessageID=own-4@relay\r\nSenderAddress=+4910\r\nRetryCount=6\r\n"
                 "LastRetryTime=20000101000000\r\nFirstAttemptTime=20240101000000\r\n");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Process(old, 5);
  FlushTrafficLogConsole();  // echoed lines reach the console from a writer thread
  const std::string traffic = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Exists(QueueDir() + "00000004.MMS"));
  EXPECT_TRUE(Exists(QueueDir() + "ERROR/00000004.MMS"));
  EXPECT_TRUE(Exists(QueueDir() + "ERROR/00000004.INI"));
  EXPECT_NE(log.find("Outbound route alpha:  giving up on 00000004.MMS after 6 attempts, moved to "
                     "ERROR"),
            std::string::npos)
      << log;
  EXPECT_NE(traffic.find(",MMSOUT,VASP:alpha,+4910/TYPE=PLMN,+491,FAILED,00000004.MMS,"),
            std::string::npos)
      << traffic;
  // No delivery report was asked for: none is written.
  EXPECT_TRUE(SpoolFiles("PLENKOIN").empty());

  // One that asked for it gets the report a refused recipient gets.
  const std::string asked =
      WriteEntry("00000007", BuildPdu(0x80, {{0x86, ByteValue(0x80)}, {0x96, TextValue("Subj")}}),
                 {"+497/TYPE=VASP:alpha"},
                 "MessageID=own-7@relay\r\nSenderAddress=+4910\r\nRetryCount=6\r\n"
                 "LastRetryTime=20000101000000\r\nFirstAttemptTime=20240101000000\r\n");
  Process(asked, 5);
  EXPECT_TRUE(Exists(QueueDir() + "ERROR/00000007.MMS"));
  const std::vector<std::string> reports = SpoolFiles("PLENKOIN");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadFile(Path("PLENKOIN/" + reports[0]));
  EXPECT_NE(report.find("X-PLENKO-RCPT-TO: +4910/TYPE=PLMN\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("X-Mms-Message-ID: \"own-7@relay\"\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("X-Mms-Status: Rejected\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("From: +497/TYPE=PLMN\r\n"), std::string::npos) << report;
}

// A recipient refused for a VASP's message, and one given up on, are
// reported to the VASP over the route that takes its reports, naming the
// sender address the message named; the address itself is sent nothing.
TEST_F(VaspWorkerTest, RefusalOfAVaspsMessageIsReportedToTheVasp) {
  SetIni("",
         "[PLENKO]\r\nDomainName=relay.example\r\nHostName=mmsc\r\n"
         "[Outbound MMS Routing]\r\nacmereports=VASP:acme\r\n");
  Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
  ResetRoutingTableCache();
  WriteRoute("acmereports", "Protocol=MM7\r\n");
  const auto pdu = BuildPdu(0x80, {{0x86, ByteValue(0x80)}, {0x96, TextValue("Subj")}});
  const std::string routing =
      "MessageID=own-1@relay\r\nSenderAddress=5566\r\nSubmitUser=VASP:acme\r\n";
  action_ = [&](VaspBatch& batch) {
    for (size_t i = batch.first; i <= batch.last; ++i) {
      VaspRecipientRejected(batch, i, 100, "Subj", "Unknown user");
    }
  };
  Process(WriteEntry("0000000B", pdu, {"+491/TYPE=VASP:alpha"}, routing));
  Process(WriteEntry("0000000C", pdu, {"+492/TYPE=VASP:alpha"},
                     routing + "RetryCount=6\r\nLastRetryTime=20000101000000\r\n"
                               "FirstAttemptTime=20240101000000\r\n"),
          5);
  EXPECT_TRUE(Exists(QueueDir() + "ERROR/0000000C.MMS"));
  const std::vector<std::string> reports = SpoolFiles("PLENKOIN");
  ASSERT_EQ(reports.size(), 2u);
  for (const std::string& name : reports) {
    const std::string report = ReadFile(Path("PLENKOIN/" + name));
    EXPECT_NE(report.find("X-PLENKO-RCPT-TO: 5566/TYPE=VASP:acmereports\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("X-Mms-Status: Rejected\r\n"), std::string::npos) << report;
  }
  Relay().ini_path.clear();
}

TEST_F(VaspWorkerTest, ReportsAreDroppedOrSentWithTheirOwnTrafficLine) {
  WriteRoute("alpha", "Protocol=MM4\r\nServer=peer.example\r\nMaxRecips=5\r\n");
  const auto report = BuildPdu(0x86, {{0x95, ByteValue(0x81)}});
  const std::string mms =
      WriteEntry("00000005", report, {"app@vasp/TYPE=VASP:alpha", "+492/TYPE=VASP:alpha"});
  action_ = [](VaspBatch& batch) { VaspReportDropped(batch, batch.first); };
  Process(mms);
  EXPECT_EQ(RemainingKeys("00000005"), (std::vector<std::string>{"Recip2"}));
  EXPECT_EQ(worker_.finished, 1u);
  EXPECT_EQ(Routing("00000005", "RetryCount"), "");
}

// Waits for pred with a real-time deadline; true when it came true.
bool WaitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(VaspWorkerTest, WorkerThreadsHoldTheirLockUntilTheRelayStops) {
  std::atomic<int> sent{0};
  action_ = [&](VaspBatch& batch) {
    for (size_t i = batch.first; i <= batch.last; ++i) VaspRecipientSent(batch, i, 10);
    ++sent;
  };
  WriteEntry("00000001", BuildPdu(0x80, {}), {"+491/TYPE=VASP:alpha"});
  // An "SMS" route runs the link server's listener instead of a queue worker.
  const uint16_t port = vasp_testing::FreePort();
  WriteRoute("texts", "Protocol=SMS\r\n",
             "[MMSSMS]\r\nServerPort=" + std::to_string(port) + "\r\n");
  std::shared_ptr<platform::TcpListener> link;
  std::atomic<bool> link_started{false};
  VaspServices().start_mms_sms_link = [&](std::shared_ptr<platform::TcpListener> listener) {
    link = std::move(listener);
    link_started = true;
    return true;
  };
  std::atomic<int> ended{0};
  VaspServices().worker_end = [&](VaspWorkerState&) { ++ended; };

  std::thread queue_worker([] { RunVaspWorker("alpha"); });
  std::thread sms_worker([] { RunVaspWorker("texts"); });
  EXPECT_TRUE(WaitFor([&] { return sent.load() == 1 && link_started.load(); }));
  EXPECT_TRUE(Exists(GetVASPQLockFileName("alpha", 0)));
  EXPECT_TRUE(Exists(GetVASPQLockFileName("texts", 0)));
  EXPECT_FALSE(platform::DeleteFileShared(GetVASPQLockFileName("alpha", 0)));
  EXPECT_TRUE(platform::ConnectTcp("127.0.0.1", port, 5000).has_value());
  // The emptied entry goes on the next pass.
  EXPECT_TRUE(WaitFor([&] { return !Exists(QueueDir() + "00000001.MMS"); }));

  Relay().stop.store(true);
  queue_worker.join();
  sms_worker.join();
  Relay().stop.store(false);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(Exists(GetVASPQLockFileName("alpha", 0)));
  EXPECT_FALSE(Exists(GetVASPQLockFileName("texts", 0)));
  EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace gw
