#include "relay/core/relay_housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/profile.h"
#include "relay/core/message_status.h"
#include "relay/core/mms_sms_store.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

platform::SystemTime At(int year, int month, int day, int hour = 12, int minute = 0) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  return platform::FromLocalTime(t);
}

class RelayHousekeepingTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().stop.store(false);
    data_ = GetRelayDataDirectory();
  }
  void TearDown() override {
    SetRelayDeliveryServices({});
    SpoolTest::TearDown();
  }
  // A stored message in the store's 20120201/12 directory, stored at t.
  std::string Store(const std::string& name, platform::SystemTime t,
                    const std::vector<std::pair<std::string, std::string>>& recipients) {
    const std::string hour = data_ + "20120201/12/";
    platform::EnsureDirectory(hour);
    WriteFile(hour + name + ".MMS", "PDU-" + name);
    platform::SetFileCreationTime(hour + name + ".MMS", t);
    WriteMessageInfo("20120201/12/" + name, "+4477", "s", "ID-" + name, false);
    for (const auto& [recipient, status] : recipients) {
      platform::WriteProfileString(hour + name + ".INI", "Recipient Status", recipient,
                                   std::string_view(status));
    }
    return hour + name + ".INI";
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) names.push_back(e.name);
    return names;
  }

  std::string data_;
  std::atomic<bool> stop_{false};
};

TEST_F(RelayHousekeepingTest, OldDateDirectoriesGoAndNothingElse) {
  platform::FakeClock clock(At(2012, 2, 1));
  platform::ScopedClock use(&clock);
  platform::TempDir outside;
  WriteFile(outside.file("keep.txt"), "x");
  for (const char* d : {"20120101", "20120102", "20111231", "20100601", "2012010", "20121301",
                        "2011010a", "20111201.old"}) {
    platform::EnsureDirectory(data_ + d + "/12");
    WriteFile(data_ + d + "/12/A.MMS", "x");
  }
  WriteFile(data_ + "20110101", "a file, not a date directory");
  fs::create_directory_symlink(outside.path(), data_ + "20110102");

  PurgeOldMessageDataIn(data_, 30);
  // Links are never followed nor removed.
  EXPECT_EQ(Names(data_),
            (std::vector<std::string>{"20110101", "20110102", "2011010a", "20111201.old", "2012010",
                                      "20120102", "20121301"}));
  EXPECT_TRUE(Exists(outside.file("keep.txt")));

  // One day earlier the first of January is still within 30 days.
  platform::EnsureDirectory(data_ + "20120101");
  clock.Set(At(2012, 1, 31));
  PurgeOldMessageDataIn(data_, 30);
  EXPECT_TRUE(Exists(data_ + "20120101"));
}

TEST_F(RelayHousekeepingTest, OldTrafficLogsGoInTheLogDirectory) {
  platform::FakeClock clock(At(2012, 2, 1));
  platform::ScopedClock use(&clock);
  platform::TempDir logs;
  Relay().settings.log_directory = logs.path() + "/";
  SetIni("", "[PLENKO]\r\nLogRetainDays=10\r\n");
  for (const char* f : {"PLENKO-20120115.LOG", "plenko-20120125.log", "PLENKO-20120122.LOG",
                        "PLENKO-2012.LOG", "SMS-20110101.LOG", "PLENKOX-20110101.LOG"}) {
    WriteFile(logs.file(f), "x");
  }
  PurgeOldLogs();
  EXPECT_EQ(Names(logs.path()), (std::vector<std::string>{
                                    "PLENKO-2012.LOG", "PLENKO-20120122.LOG", "plenko-20120125.log",
                                    "PLENKOX-20110101.LOG", "SMS-20110101.LOG"}));
}

TEST_F(RelayHousekeepingTest, MmsSmsStoreLosesOnlyOldFilesOfItsSubDirectories) {
  platform::FakeClock clock(At(2012, 2, 1));
  platform::ScopedClock use(&clock);
  const std::string store = Path("MMSSMS/");
  const platform::SystemTime old = At(2012, 1, 10);
  for (const char* f :
       {"1234/old.wml", "1234/new.wml", "5678/old.INI", "root.wml", "x.y/old.wml"}) {
    platform::EnsureDirectory(fs::path(store + f).parent_path().string());
    WriteFile(store + f, "x");
    platform::SetFileCreationTime(store + f,
                                  std::string_view(f).find("old") != std::string_view::npos ||
                                          std::string_view(f) == "root.wml"
                                      ? old
                                      : clock.Now());
  }
  PurgeOldMmsSmsData();  // 15 days by default
  EXPECT_EQ(Names(store), (std::vector<std::string>{"1234", "root.wml", "x.y"}));
  EXPECT_EQ(Names(store + "1234"), (std::vector<std::string>{"new.wml"}));
  EXPECT_EQ(Names(store + "x.y"), (std::vector<std::string>{"old.wml"}));
}

// An empty directory that a delivery fills (its code directory held in use)
// stays, with the directories above it and its part directory below; empty
// directories beside it go, one whose name only begins like it included.
TEST_F(RelayHousekeepingTest, MmsSmsStoreKeepsTheDirectoriesADeliveryFills) {
  const std::string store = Path("MMSSMS/");
  for (const char* dir : {"00/42/900001", "00/4", "00/43", "01/42"}) {
    ASSERT_TRUE(platform::EnsureDirectory(store + dir));
  }
  {
    MmsSmsStoreUse use;
    ASSERT_TRUE(use.MakeDirectory(store + "00/42/"));
    PurgeOldMmsSmsData();
    EXPECT_EQ(Names(store), (std::vector<std::string>{"00"}));
    EXPECT_EQ(Names(store + "00"), (std::vector<std::string>{"42"}));
    EXPECT_EQ(Names(store + "00/42"), (std::vector<std::string>{"900001"}));
  }
  PurgeOldMmsSmsData();
  EXPECT_TRUE(Names(store).empty());
}

TEST(NotifyRetryDelayTest, GrowingAndCappedDelays) {
  struct Case {
    NotifyRetrySettings settings;
    std::vector<uint64_t> delays;
  };
  const Case cases[] = {
      {{3, 15, 1, 0}, {15, 30, 45}},
      {{3, 0, 0, 0}, {15, 30, 45}},  // 0 counts as the default
      {{5, 15, 2, 60}, {30, 60, 60, 60}},
      // Far beyond any use: a hundred years, never a product that wraps.
      {{3, 4294967295u, 4294967295u, 0}, {kMaxAgeMinutes, kMaxAgeMinutes}},
  };
  for (const Case& c : cases) {
    for (unsigned n = 0; n < c.delays.size(); ++n) {
      EXPECT_EQ(NotifyRetryDelayMinutes(c.settings, n), c.delays[n]) << n;
    }
  }
}

TEST_F(RelayHousekeepingTest, NotificationIsResentOnScheduleThenNeverAgain) {
  const platform::SystemTime t0 = At(2012, 2, 1, 12, 0);
  platform::FakeClock clock(t0);
  platform::ScopedClock use(&clock);
  const std::string status = Store("0000AAAA", t0, {{"+4488", "Pending"}, {"+4499", "Delivered"}});
  WriteNotifyInfo("20120201/12/0000AAAA", "+4488/TYPE=PLMN", "0102ABCD", 7, "VASP:shop");
  WriteNotifyInfo("20120201/12/0000AAAA", "+4499", "0102", 8, "");
  const std::string queue = GetQueueDirectory();
  const NotifyRetrySettings settings{3, 15, 1, 0};
  // Minutes after storing at which the job runs, and the resends by then.
  const std::pair<int, size_t> runs[] = {{14, 0}, {16, 1}, {44, 1},  {47, 2},
                                         {91, 2}, {93, 3}, {600, 3}, {6000, 3}};
  for (const auto& [at, expected] : runs) {
    clock.Set(t0 + minutes(at));
    RetryMMSNotificationsIn(data_, settings, stop_);
    EXPECT_EQ(platform::ListDirectory(queue, "*.req").size(), expected) << at;
  }
  EXPECT_EQ(platform::GetProfileString(status, "Retry", "RetryCount", ""), "3");
  EXPECT_EQ(platform::GetProfileString(status, "Retry", "LastRetry", ""), "20120201133300");
  const std::vector<platform::DirEntry> files = platform::ListDirectory(queue, "*.req");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(ReadFile(queue + files[0].name),
            "[SMS]\r\nSubmitUser=internalsys-plenko\r\nPhoneNumber=+4488\r\nData=0102ABCD\r\n"
            "UDH=0605040B8423F0\r\npid=00\r\ndcs=F5\r\nBinary=1\r\n");
}

TEST_F(RelayHousekeepingTest, LongNotificationGoesInSegmentsUnlessSentAsIs) {
  const platform::SystemTime t0 = At(2012, 2, 1, 12, 0);
  platform::FakeClock clock(t0 + minutes(20));
  platform::ScopedClock use(&clock);
  std::string pdu;
  for (int i = 0; i < 300; ++i) pdu += "A1";  // 600 hexadecimal characters
  Store("0000BBBB", t0, {{"+4488", "Pending"}});
  WriteNotifyInfo("20120201/12/0000BBBB", "+4488", pdu, 0x2C, "");
  RetryMMSNotificationsIn(data_, {1, 15, 1, 0}, stop_);
  const std::string queue = GetQueueDirectory();
  const std::vector<platform::DirEntry> segments = platform::ListDirectory(queue, "SAR-*");
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].name, "SAR-+4488-2c-3-1.req");
  const std::string first = ReadFile(queue + segments[0].name);
  EXPECT_NE(first.find("\r\nData=" + pdu.substr(0, 256) + "\r\nUDH=0B05040B8423F000032C0301\r\n"),
            std::string::npos)
      << first;
  EXPECT_NE(ReadFile(queue + segments[2].name).find("\r\nData=" + pdu.substr(512) + "\r\n"),
            std::string::npos);

  Relay().settings.send_long_messages_as_is = true;
  Store("0000CCCC", t0, {{"+4488", "Pending"}});
  WriteNotifyInfo("20120201/12/0000CCCC", "+4488", pdu, 1, "");
  RetryMMSNotificationsIn(data_, {1, 15, 1, 0}, stop_);
  const std::vector<platform::DirEntry> whole = platform::ListDirectory(queue, "*.req");
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(platform::ListDirectory(queue, "SAR-*").size(), 3u);
}

TEST_F(RelayHousekeepingTest, DeliveredMessageIsMarkedScannedAndItsLinksExpire) {
  const platform::SystemTime t0 = At(2012, 2, 1, 12, 0);
  platform::FakeClock clock(t0 + minutes(20));
  platform::ScopedClock use(&clock);
  platform::TempDir outside;
  WriteFile(outside.file("keep.txt"), "x");
  const std::string hour = data_ + "20120201/12/";
  const std::string done = Store("0000DDDD", t0, {{"+4488", "Delivered"}});
  const std::string open = Store("0000EEEE", t0, {{"+4488", "Pending"}});
  for (const char* f : {"0000DDDD.wml", "0000DDDD.hdr", "0000EEEE.wml", "notes.txt"}) {
    WriteFile(hour + f, "x");
  }
  // The delivered message's parts are reached through a link, which must go
  // without what it points at.
  fs::create_directory_symlink(outside.path(), hour + "0000DDDD");
  fs::create_directory(hour + "0000EEEE");
  WriteFile(hour + "0000EEEE/part1.jpg", "x");

  RetryMMSNotificationsIn(data_, {3, 15, 1, 0}, stop_);
  EXPECT_EQ(platform::GetProfileString(done, "UndeliveredScan", "Scanned", ""), "Yes");
  EXPECT_EQ(platform::GetProfileString(open, "UndeliveredScan", "Scanned", ""), "");

  // The status file was just written: its links stay for 30 minutes.
  clock.Set(platform::GetFileModificationTime(done).value() + minutes(29));
  ExpireDynamicLinksIn(data_, 30, stop_);
  EXPECT_TRUE(Exists(hour + "0000DDDD.wml"));
  clock.Advance(minutes(2));
  ExpireDynamicLinksIn(data_, 30, stop_);
  // Everything of the delivered message went; the other message, its parts
  // and the stranger stay.
  EXPECT_EQ(Names(hour), (std::vector<std::string>{"0000EEEE", "0000EEEE.INI", "0000EEEE.MMS",
                                                   "0000EEEE.wml", "notes.txt"}));
  EXPECT_TRUE(Exists(outside.file("keep.txt")));
}

TEST_F(RelayHousekeepingTest, UndeliveredMessageGoesToTheSmsRoute) {
  const platform::SystemTime t0 = At(2012, 2, 1, 12, 0);
  platform::FakeClock clock(t0);
  platform::ScopedClock use(&clock);
  struct Sent {
    std::string recipient, account, sender, path, original;
    std::string pdu;
  };
  std::vector<Sent> sent;
  RelayDeliveryServices services;
  services.deliver = [&](const RelayDeliveryServices::Delivery& d, std::string*) {
    sent.push_back({d.recipient, d.account, d.sender, d.message_path, d.original_message_id,
                    std::string(d.pdu)});
    return true;
  };
  SetRelayDeliveryServices(std::move(services));
  for (const auto& [route, protocol] :
       {std::pair{"smsroute", "SMS"}, std::pair{"mm7route", "MM7"}}) {
    platform::EnsureDirectory(Path(std::string("VASPOUT/") + route));
    WriteFile(Path(std::string("VASPOUT/") + route + "/VASP.INI"),
              std::string("[VASP]\r\nProtocol=") + protocol + "\r\n");
  }
  const std::string status = Store("0000FFFF", t0, {{"+4488", "Pending"}, {"+4499", "Delivered"}});

  clock.Set(t0 + minutes(200));
  ConvertUndeliveredMessagesIn(data_, "mm7route", 120, stop_);
  ConvertUndeliveredMessagesIn(data_, "../VASPOUT/smsroute", 120, stop_);
  EXPECT_TRUE(sent.empty());

  clock.Set(t0 + minutes(119));
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_TRUE(sent.empty());
  clock.Set(t0 + minutes(121));
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "+4488/TYPE=SMS::smsroute");
  EXPECT_EQ(sent[0].account, "internalsys-resend");
  EXPECT_EQ(sent[0].sender, "+4477");
  EXPECT_EQ(sent[0].original, "ID-0000FFFF");
  EXPECT_EQ(sent[0].pdu, "PDU-0000FFFF");
  EXPECT_EQ(sent[0].path.substr(0, 12), "20120201/14/");
  EXPECT_TRUE(Exists(data_ + "20120201/14"));
  EXPECT_EQ(platform::GetProfileString(status, "UndeliveredScan", "Scanned", ""), "Yes");
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_EQ(sent.size(), 1u);
}

// A conversion whose SMS the gateway did not take is made again on the next
// runs, the recipient's done conversion never twice; the message is marked
// scanned once every conversion went, or spent its tries.
TEST_F(RelayHousekeepingTest, ConversionNotHandedOverIsTriedAgainUntilItsTriesAreSpent) {
  const platform::SystemTime t0 = At(2012, 2, 1, 12, 0);
  platform::FakeClock clock(t0);
  platform::ScopedClock use(&clock);
  std::vector<std::string> tried;
  unsigned refusals = 0;  // of +4488's hand-overs, the first ones
  RelayDeliveryServices services;
  services.deliver = [&](const RelayDeliveryServices::Delivery& d, std::string*) {
    const std::string who = d.recipient.substr(0, 5);
    tried.push_back(who);
    if (who == "+4488" && refusals > 0) {
      --refusals;
      return false;
    }
    return true;
  };
  SetRelayDeliveryServices(std::move(services));
  platform::EnsureDirectory(Path("VASPOUT/smsroute"));
  WriteFile(Path("VASPOUT/smsroute/VASP.INI"), "[VASP]\r\nProtocol=SMS\r\n");
  const std::string status = Store("0000FFFF", t0, {{"+4488", "Pending"}, {"+4466", "Pending"}});
  clock.Set(t0 + minutes(121));
  auto scanned = [&] {
    return platform::GetProfileString(status, "UndeliveredScan", "Scanned", "") == "Yes";
  };

  // The gateway refuses +4488's SMS twice, then takes it.
  refusals = 2;
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_EQ(tried, (std::vector<std::string>{"+4488", "+4466"}));
  EXPECT_FALSE(scanned());
  EXPECT_EQ(platform::GetProfileString(status, kSmsConversionSection, "+4488", ""), "1");
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_FALSE(scanned());
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_EQ(tried, (std::vector<std::string>{"+4488", "+4466", "+4488", "+4488"}));
  EXPECT_TRUE(scanned());
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_EQ(tried.size(), 4u);

  // Refused every time: tried kSmsConversionAttempts times, then given up.
  tried.clear();
  const std::string other = Store("0000EEEE", t0, {{"+4488", "Pending"}});
  refusals = 1000;
  for (unsigned run = 0; run < kSmsConversionAttempts + 2; ++run) {
    ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  }
  EXPECT_EQ(tried.size(), kSmsConversionAttempts);
  EXPECT_EQ(platform::GetProfileString(other, "UndeliveredScan", "Scanned", ""), "Yes");
}

// A try that the relay's stop cut short (the gateway's answer was no longer
// waited for) is not spent: the run ends there, and the next run makes it.
TEST_F(RelayHousekeepingTest, ConversionTryCutShortByTheStopIsNotSpent) {
  const platform::SystemTime t0 = At(2012, 2, 1, 12, 0);
  platform::FakeClock clock(t0);
  platform::ScopedClock use(&clock);
  std::vector<std::string> tried;
  RelayDeliveryServices services;
  services.deliver = [&](const RelayDeliveryServices::Delivery& d, std::string*) {
    tried.push_back(d.recipient.substr(0, 5));
    if (tried.size() > 1) return true;
    stop_.store(true);
    return false;
  };
  SetRelayDeliveryServices(std::move(services));
  platform::EnsureDirectory(Path("VASPOUT/smsroute"));
  WriteFile(Path("VASPOUT/smsroute/VASP.INI"), "[VASP]\r\nProtocol=SMS\r\n");
  const std::string status = Store("0000FFFF", t0, {{"+4488", "Pending"}, {"+4466", "Pending"}});
  clock.Set(t0 + minutes(121));

  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_EQ(tried, (std::vector<std::string>{"+4488"}));
  EXPECT_EQ(platform::GetProfileString(status, kSmsConversionSection, "+4488", ""), "");
  EXPECT_EQ(platform::GetProfileString(status, "UndeliveredScan", "Scanned", ""), "");

  stop_.store(false);
  ConvertUndeliveredMessagesIn(data_, "smsroute", 120, stop_);
  EXPECT_EQ(tried, (std::vector<std::string>{"+4488", "+4488", "+4466"}));
  EXPECT_EQ(platform::GetProfileString(status, kSmsConversionSection, "+4488", ""), "Converted");
  EXPECT_EQ(platform::GetProfileString(status, "UndeliveredScan", "Scanned", ""), "Yes");
}

}  // namespace
}  // namespace gw
