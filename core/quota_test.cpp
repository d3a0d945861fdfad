#include "core/quota.h"
#include "core/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/event_log.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

platform::SystemTime At(int year, int month, int day, int hour = 12) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  return platform::FromLocalTime(t);
}

std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

class QuotaTest : public testing_support::SpoolTest {
 protected:
  void SetAccountLimits(const char* name, uint32_t per_day, uint32_t per_month) {
    void* handle = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&handle, SMS_USER_FILE_READ_WRITE));
    SmsAccountRecord record{};
    std::strncpy(record.name, name, sizeof(record.name) - 1);
    platform::SetMessagesPerDay(record, per_day);
    platform::SetMessagesPerMonth(record, per_month);
    EXPECT_TRUE(SMSAddUser(handle, &record));
    SMSCloseUserFile(handle);
  }
  DayCounters Counters(const std::string& relative) {
    return ParseDayCounters(ReadFile(Path(relative)));
  }
  void SetBalance(const char* account, int32_t balance) {
    ASSERT_TRUE(platform::EnsureDirectory(Path(std::string("USERS/") + account)));
    WriteFile(Path(std::string("USERS/") + account + "/SMS.CTR"),
              Le32(static_cast<uint32_t>(balance)));
  }
  int32_t Balance(const char* account) { return CheckCredit(account, nullptr, 0, true); }

  platform::FakeClock clock_{At(2024, 2, 29)};
  platform::ScopedClock scoped_{&clock_};
};

TEST(DayNumbers, CountFromJanuaryWithEveryFourthYearLeap) {
  struct Case {
    int year, month, day, number;
  };
  const Case cases[] = {
      {2024, 1, 1, 1},     {2024, 2, 29, 60},   {2024, 3, 1, 61},    {2023, 3, 1, 60},
      {2024, 3, 31, 91},   {2024, 12, 31, 366}, {2023, 12, 31, 365}, {2100, 12, 31, 366},
      {2000, 12, 31, 366}, {2025, 2, 28, 59},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayNumber(c.year, c.month, c.day), c.number)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DayCounterFiles, ShortFilesCountAsZerosBeyondTheirEnd) {
  std::string bytes;
  for (uint32_t k = 1; k <= 100; ++k) bytes += Le32(k * 1000 + 7);
  bytes += "xy";  // a torn counter counts as 0
  const DayCounters c = ParseDayCounters(bytes);
  EXPECT_EQ(c[0], 1007u);
  EXPECT_EQ(c[99], 100007u);
  EXPECT_EQ(c[100], 0u);
  EXPECT_EQ(c[365], 0u);
  const std::string full = SerializeDayCounters(c);
  ASSERT_EQ(full.size(), 1464u);
  EXPECT_EQ(full.substr(0, 400), bytes.substr(0, 400));
  EXPECT_EQ(full.substr(400), std::string(1064, '\0'));
  EXPECT_EQ(ParseDayCounters(full), c);
}

TEST(DayCounterFiles, MonthTotalsStopAtTheMonthBoundaries) {
  DayCounters c{};
  c[30] = 1;       // day 31: 31 January
  c[31] = 10;      // day 32: 1 February
  c[59] = 100;     // day 60: 29 February in a leap year, 1 March otherwise
  c[60] = 1000;    // day 61
  c[334] = 20000;  // day 335: 1 December in a common year, 30 November in a leap year
  c[365] = 7;      // day 366: 31 December in a leap year only
  struct Case {
    int year, month, days;
    uint64_t total;
  };
  const Case cases[] = {
      {2024, 1, 31, 1},    {2024, 2, 29, 110},    {2024, 3, 31, 1000}, {2023, 2, 28, 10},
      {2023, 3, 31, 1100}, {2024, 11, 30, 20000}, {2024, 12, 31, 7},   {2023, 12, 31, 20000},
      {2023, 0, 0, 0},     {2023, 13, 0, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(DaysInMonth(k.year, k.month), k.days) << k.year << "-" << k.month;
    EXPECT_EQ(MonthTotal(c, k.year, k.month), k.total) << k.year << "-" << k.month;
  }
}

TEST_F(QuotaTest, CreditChargesStayWithinRangeAndKeepTheRestOfTheFile) {
  const std::string path = Path("credit.bin");
  struct Case {
    std::string bytes;
    int32_t n;
    int32_t result;
  };
  const Case cases[] = {
      {"", 1, -1},
      {std::string("\x05\x00\x00", 3), 1, -1},  // a torn balance counts as 0
      {Le32(0x80000000u), 1, INT32_MIN},
      {Le32(0x7FFFFFFFu), -1, INT32_MAX},
      {Le32(5), INT32_MIN, INT32_MAX},
      {Le32(300) + "tail", 42, 258},
  };
  for (const Case& c : cases) {
    for (bool check_only : {true, false}) {
      WriteFile(path, c.bytes);
      std::optional<CounterFile> file = OpenCounterFile(
          path, check_only, platform::FileDisposition::kOpenExisting, kCreditOpenDeadlineMs);
      ASSERT_TRUE(file);
      EXPECT_EQ(ChargeCreditFile(*file, c.n, check_only), c.result) << c.n;
      file->Close();
      const std::string after = ReadFile(path);
      if (check_only) {
        EXPECT_EQ(after, c.bytes);
      } else {
        const std::string tail = c.bytes.size() > 4 ? c.bytes.substr(4) : "";
        EXPECT_EQ(after, Le32(static_cast<uint32_t>(c.result)) + tail) << c.n;
      }
    }
  }
}

TEST_F(QuotaTest, MessagesAreCountedOnTheirDayNumber) {
  std::string reason;
  // 29 February of a leap year: counter 60, and the month's total counts it.
  ASSERT_TRUE(CheckMessageQuota("acct1", reason, 3, false));
  DayCounters c = Counters("USERS/acct1/2024.QTA");
  EXPECT_EQ(c[59], 3u);
  EXPECT_EQ(ReadFile(Path("USERS/acct1/2024.QTA")).size(), 1464u);

  Gateway().settings.default_msg_limit_per_day = 1000;
  Gateway().settings.default_msg_limit_per_month = 5;
  EXPECT_TRUE(CheckMessageQuota("acct1", reason, 2, true));
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 3, true));
  EXPECT_EQ(reason,
            "Account acct1:  message quota exceeded.  Account can send no more than 5 messages per "
            "month.");

  // 31 March counts on 91, within March only.
  clock_.Set(At(2024, 3, 31));
  EXPECT_TRUE(CheckMessageQuota("acct1", reason, 5, false));
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 1, false));
  c = Counters("USERS/acct1/2024.QTA");
  EXPECT_EQ(c[90], 5u);
  EXPECT_EQ(c[59], 3u);

  // 31 December of a leap year: the last counter, bytes 1460 to 1463.
  clock_.Set(At(2024, 12, 31));
  EXPECT_TRUE(CheckMessageQuota("acct1", reason, 4, false));
  EXPECT_EQ(ReadFile(Path("USERS/acct1/2024.QTA")).substr(1460), Le32(4));
  // ... and day 365 of a common year.
  clock_.Set(At(2025, 12, 31));
  EXPECT_TRUE(CheckMessageQuota("acct1", reason, 1, false));
  EXPECT_EQ(Counters("USERS/acct1/2025.QTA")[364], 1u);

  // A short file from another program: its counters count, the rest is 0.
  clock_.Set(At(2026, 4, 10));  // day 100
  WriteFile(Path("USERS/acct1/2026.QTA"), std::string(396, '\0') + Le32(999));
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 1, true));  // 999 already this month
  clock_.Set(At(2026, 4, 11));
  Gateway().settings.default_msg_limit_per_month = 2000;
  EXPECT_TRUE(CheckMessageQuota("acct1", reason, 1, false));
  c = Counters("USERS/acct1/2026.QTA");
  EXPECT_EQ(c[99], 999u);
  EXPECT_EQ(c[100], 1u);

  // The internal account is neither limited nor counted.
  Gateway().settings.default_msg_limit_per_day = 0;
  EXPECT_TRUE(CheckMessageQuota("InternalSys", reason, 100, false));
  EXPECT_FALSE(Exists(Path("USERS/InternalSys")));
}

// A charge is in its files when it returns, inside a writer's batch too
// (the message it is for was named just before), and a charge given back
// (its message taken back) returns the credits and leaves the day's count
// as it was, never below 0.
TEST_F(QuotaTest, AChargeIsWrittenAtOnceAndCanBeGivenBack) {
  std::string reason;
  EnableCreditLimit("acct1");
  ASSERT_EQ(CheckCredit("acct1", nullptr, -10, false), 10);
  {
    QueueFileCommitBatch batch;
    for (int i = 0; i < 3; ++i) {
      SubmissionCharge charge("acct1", 2, true);
      ASSERT_TRUE(charge.CheckQuota(reason));
      ASSERT_GE(charge.CheckCredit(&reason), 0);
      charge.Charge(reason);
      EXPECT_EQ(Counters("USERS/acct1/2024.QTA")[59], 2u * (i + 1));
    }
    EXPECT_EQ(CheckCredit("acct1", nullptr, 0, true), 4);
    GiveBackCharge("acct1", 2);
    EXPECT_EQ(Counters("USERS/acct1/2024.QTA")[59], 4u);
    EXPECT_EQ(CheckCredit("acct1", nullptr, 0, true), 6);
  }
  GiveBackCharge("acct1", 9);
  EXPECT_EQ(Counters("USERS/acct1/2024.QTA")[59], 0u);
  GiveBackCharge("InternalSys", 1);
  EXPECT_FALSE(Exists(Path("USERS/InternalSys")));
}

// A charge of an account without limits adds to its day's counter alone:
// the other days of a whole file stay as they were, and a shorter file (or
// none) ends at its full length with its counts kept.
TEST_F(QuotaTest, ChargesWithoutLimitsChangeOnlyTheirDay) {
  const std::string qta = "USERS/acct1/2024.QTA";  // 29 February: counter 60
  DayCounters whole{};
  whole[0] = 7;
  whole[59] = 0xFFFFFF;
  whole[365] = 9;
  DayCounters after_whole = whole;
  after_whole[59] += 3;
  DayCounters short_counts{};
  short_counts[10] = 2;
  short_counts[59] = 5;
  DayCounters after_short = short_counts;
  after_short[59] += 3;
  DayCounters after_none{};
  after_none[59] = 3;
  const struct {
    const char* name;
    std::optional<std::string> before;
    DayCounters after;
  } cases[] = {
      {"whole file", SerializeDayCounters(whole), after_whole},
      {"short file", SerializeDayCounters(short_counts).substr(0, 240), after_short},
      {"no file", std::nullopt, after_none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::EnsureDirectory(Path("USERS/acct1")));
    std::remove(Path(qta).c_str());
    if (c.before) WriteFile(Path(qta), *c.before);
    std::string reason;
    ASSERT_TRUE(CheckMessageQuota("acct1", reason, 3, false));
    EXPECT_EQ(ReadFile(Path(qta)), SerializeDayCounters(c.after));
  }
}

TEST_F(QuotaTest, AccountLimitsApplyOnlyWhenBothDefaultsAreSet) {
  SetAccountLimits("acct1", 10, 0);
  std::string reason;
  uint32_t daily = 0, monthly = 0;

  Gateway().settings.default_msg_limit_per_day = 100;
  Gateway().settings.default_msg_limit_per_month = 1000;
  GetMessageLimits("acct1", daily, monthly);
  EXPECT_EQ(daily, 10u);
  EXPECT_EQ(monthly, 1000u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(CheckMessageQuota("acct1", reason, 1, false)) << i;
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 1, false));
  EXPECT_EQ(
      reason,
      "Account acct1:  message quota exceeded.  Account can send no more than 10 messages per "
      "day.");
  EXPECT_EQ(Counters("USERS/acct1/2024.QTA")[59], 10u);

  // With the daily default unlimited the account's own 10 is not applied.
  Gateway().settings.default_msg_limit_per_day = kUnlimited;
  GetMessageLimits("acct1", daily, monthly);
  EXPECT_EQ(daily, kUnlimited);
  EXPECT_EQ(monthly, 1000u);
  EXPECT_TRUE(CheckMessageQuota("acct1", reason, 5, false));
}

TEST_F(QuotaTest, RefusalsAreReportedOnceADayAndCountNothing) {
  SetIni("[GORVAN]\r\nAlertEMailRecip=admin@example.com\r\n");
  Gateway().settings.default_msg_limit_per_day = 2;
  Gateway().settings.default_msg_limit_per_month = 100;
  std::string reason;
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 3, true));
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 3, false));
  EXPECT_EQ(Counters("USERS/acct1/2024.QTA")[59], 0u);
  EXPECT_TRUE(Exists(Path("USERS/acct1/QUOTA.ERR")));
  uint64_t next = 0;
  std::vector<platform::EventLogEntry> events = platform::ReadEventLog(0, 100, &next);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, platform::EventType::kWarning);
  EXPECT_EQ(events[0].text, reason);

  clock_.Advance(std::chrono::hours(24));
  EXPECT_FALSE(CheckMessageQuota("acct1", reason, 3, true));
  EXPECT_EQ(platform::ReadEventLog(0, 100, &next).size(), 2u);
}

TEST_F(QuotaTest, CreditFiles) {
  std::string reason;
  // No credit file: no limit.
  EXPECT_FALSE(CreditFileExists("acct1"));
  EXPECT_TRUE(Exists(Path("USERS/acct1")));
  EXPECT_EQ(CheckCredit("acct1", &reason, 5, false), kCreditNoLimit);
  EXPECT_EQ(CheckCredit("internalsys", &reason, 5, false), kCreditInternalAccount);

  // An empty credit file: 0 credits; a check for one message is refused and
  // stores nothing.
  EnableCreditLimit("acct1");
  EXPECT_TRUE(CreditFileExists("acct1"));
  EXPECT_EQ(CheckCredit("acct1", &reason, 1, true), -1);
  EXPECT_EQ(reason, "Account acct1:  credit limit exceeded.");
  EXPECT_EQ(ReadFile(Path("USERS/acct1/SMS.CTR")), "");

  // Adding credits is a negative charge.
  SetBalance("acct1", 10);
  EXPECT_EQ(CheckCredit("acct1", nullptr, -50, false), 60);
  EXPECT_EQ(ReadFile(Path("USERS/acct1/SMS.CTR")), Le32(60));
  EXPECT_EQ(Balance("acct1"), 60);
  EXPECT_EQ(CheckCredit("acct1", &reason, 61, false), -1);  // stored even when negative
  EXPECT_EQ(ReadFile(Path("USERS/acct1/SMS.CTR")), Le32(static_cast<uint32_t>(-1)));

  EnableCreditLimit("acct1");  // an existing file stays as it is
  EXPECT_EQ(Balance("acct1"), -1);
  DisableCreditLimit("acct1");
  EXPECT_FALSE(CreditFileExists("acct1"));
  EXPECT_EQ(Balance("acct1"), kCreditNoLimit);
}

TEST_F(QuotaTest, LinkDayCounters) {
  EXPECT_EQ(GetConnectionCounterPath("SMPP - host:99"), Path("SMPP - host-99-2024.CTR"));
  EXPECT_EQ(GetConnectionCounterPath("a/b\\c"), Path("a-b-c-2024.CTR"));
  // The threads contend for real, so they wait on the real clock: on the fake
  // one a busy machine could run out of fake time before a holder lets go.
  platform::ScopedClock real(nullptr);
  const platform::LocalTime today = platform::LocalNow();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) AddConnectionDayCount("SMPP - host:99", 1);
    });
  }
  for (auto& t : threads) t.join();
  // Counts wait in memory for their flush; then every one is in the file,
  // and a flush with nothing waiting changes nothing.
  FlushConnectionDayCounts();
  const std::string file = "SMPP - host-99-" + std::to_string(today.year) + ".CTR";
  EXPECT_EQ(Counters(file)[DayNumber(today.year, today.month, today.day) - 1], 1600u);
  FlushConnectionDayCounts();
  EXPECT_EQ(Counters(file)[DayNumber(today.year, today.month, today.day) - 1], 1600u);
  AddConnectionDayCount("SMPP - host:99", 2);
  FlushConnectionDayCounts();
  EXPECT_EQ(Counters(file)[DayNumber(today.year, today.month, today.day) - 1], 1602u);
}

// Runs body(thread number) on four threads in each of two processes; true
// when every body returned true.
bool InTwoProcesses(const std::function<bool(int)>& body) {
  constexpr int kProcesses = 2;
  constexpr int kThreads = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      std::vector<std::thread> threads;
      std::atomic<int> failures{0};
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          if (!body(p * kThreads + t)) ++failures;
        });
      }
      for (auto& t : threads) t.join();
      ::_exit(failures.load() == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Two processes, four threads each, charge one account at once: every charge
// and every count lands, with limits and without (the charges that need no
// check), and through a submission's charge as through the plain calls.
TEST_F(QuotaTest, ConcurrentChargesFromTwoProcessesLoseNoUpdate) {
  platform::ScopedClock real(nullptr);
  constexpr int kCharges = 300;
  constexpr int kTotal = 8 * kCharges;
  const platform::LocalTime today = platform::LocalNow();
  const std::string qta = "USERS/acct1/" + std::to_string(today.year) + ".QTA";
  const struct {
    uint32_t limit;  // per day and per month
    bool submission;
  } cases[] = {{1000000, false}, {kUnlimited, false}, {1000000, true}, {kUnlimited, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " submission " << c.submission);
    Gateway().settings.default_msg_limit_per_day = c.limit;
    Gateway().settings.default_msg_limit_per_month = c.limit;
    SetBalance("acct1", 100000);
    std::remove(Path(qta).c_str());
    EXPECT_TRUE(InTwoProcesses([&](int) {
      std::string reason;
      for (int i = 0; i < kCharges; ++i) {
        if (c.submission) {
          SubmissionCharge charge("acct1", 1, true);
          if (!charge.CheckQuota(reason) || charge.CheckCredit(&reason) < 0) return false;
          charge.Charge(reason);
        } else {
          if (CheckCredit("acct1", &reason, 1, false) < 0) return false;
          if (!CheckMessageQuota("acct1", reason, 1, false)) return false;
        }
        CheckCredit("acct1", nullptr, 0, true);  // readers never block writers for long
      }
      return true;
    }));
    EXPECT_EQ(Balance("acct1"), 100000 - kTotal);
    EXPECT_EQ(Counters(qta)[DayNumber(today.year, today.month, today.day) - 1],
              static_cast<uint32_t>(kTotal));
  }
}

// Submissions of two processes, four threads each, against a daily quota
// and a credit balance: exactly as many as the first limit allows are
// accepted, counted and debited; the others are refused and charge nothing.
TEST_F(QuotaTest, SubmissionChargesStopExactlyAtTheLimit) {
  platform::ScopedClock real(nullptr);
  constexpr int kTries = 20;  // per thread, 160 in all
  const platform::LocalTime today = platform::LocalNow();
  const std::string qta = "USERS/acct1/" + std::to_string(today.year) + ".QTA";
  Gateway().settings.default_msg_limit_per_month = 1000000;
  const struct {
    uint32_t daily;
    int32_t credits;
    int accepted;
  } cases[] = {{50, 1000, 50}, {100, 30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "daily " << c.daily << " credits " << c.credits);
    Gateway().settings.default_msg_limit_per_day = c.daily;
    SetBalance("acct1", c.credits);
    std::remove(Path(qta).c_str());
    const std::string tally = Path("accepted");
    std::remove(tally.c_str());
    EXPECT_TRUE(InTwoProcesses([&](int) {
      std::string reason;
      for (int i = 0; i < kTries; ++i) {
        SubmissionCharge charge("acct1", 1, true);
        if (!charge.CheckQuota(reason) || charge.CheckCredit(&reason) < 0) continue;
        charge.Charge(reason);
        // One byte per accepted submission, appended whole.
        const int fd = ::open(tally.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) return false;
        ::close(fd);
      }
      return true;
    }));
    EXPECT_EQ(ReadFile(tally).size(), static_cast<size_t>(c.accepted));
    EXPECT_EQ(Counters(qta)[DayNumber(today.year, today.month, today.day) - 1],
              static_cast<uint32_t>(c.accepted));
    EXPECT_EQ(Balance("acct1"), c.credits - c.accepted);
  }
}

}  // namespace
}  // namespace gw
