#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sqlite_store.h"
#include "platform/sulmo/sulmo_api.h"

namespace platform {
namespace {

using sulmo::kAccountFileName;
using sulmo::kMessageIdFileName;
using sulmo::kNotificationFileName;

SmsAccountRecord MakeRecord(const char* name, const char* password = "pw", uint32_t per_day = 0) {
  SmsAccountRecord r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::strncpy(r.password, password, sizeof r.password - 1);
  SetMessagesPerDay(r, per_day);
  return r;
}

// Each test gets a program directory of its own.
class SulmoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetProgramDirectoryForTesting(dir_.path());
  }
  void TearDown() override { SetProgramDirectoryForTesting(""); }

  // Opens the account file, failing the test when it cannot.
  void* Open(unsigned int access = SMS_USER_FILE_READ_WRITE) {
    void* h = nullptr;
    EXPECT_NE(SMSOpenUserFile(&h, access), 0);
    EXPECT_NE(h, nullptr);
    return h;
  }
  std::vector<std::string> Names(void* h) {
    std::vector<std::string> names;
    SmsAccountRecord r{};
    for (int i = 0; SMSGetUserRecord(h, i, &r); ++i) names.emplace_back(r.name);
    return names;
  }

  TempDir dir_;
};

TEST(SulmoRecordLayout, OffsetsAndLittleEndianCounters) {
  struct Field {
    std::size_t offset, expected;
  } fields[] = {
      {offsetof(SmsAccountRecord, name), 0},
      {offsetof(SmsAccountRecord, password), 51},
      {offsetof(SmsAccountRecord, full_name), 102},
      {offsetof(SmsAccountRecord, web_login_disabled), 203},
      {offsetof(SmsAccountRecord, EnableSmppLogin), 204},
      {offsetof(SmsAccountRecord, EnableSmtpLogin), 205},
      {offsetof(SmsAccountRecord, messages_per_day), 206},
      {offsetof(SmsAccountRecord, messages_per_month), 210},
      {offsetof(SmsAccountRecord, RestrictIPAddress), 225},
      {offsetof(SmsAccountRecord, ForcedSenderAddress), 276},
      {offsetof(SmsAccountRecord, ThrottleSpeed), 409},
      {offsetof(SmsAccountRecord, web_menu_option), 419},
  };
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected);
  EXPECT_EQ(sizeof(SmsAccountRecord), 522u);
  EXPECT_EQ(sizeof(SmsAccountRecord::ForcedSenderAddress), 408u - 276u + 1u);
  EXPECT_EQ(sizeof(SmsAccountRecord::ThrottleSpeed), 418u - 409u + 1u);

  SmsAccountRecord r{};
  SetMessagesPerDay(r, 0x01020304u);
  SetMessagesPerMonth(r, 0xFFFFFFFEu);
  const auto* raw = reinterpret_cast<const unsigned char*>(&r);
  const unsigned char day[] = {0x04, 0x03, 0x02, 0x01}, month[] = {0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(raw + 206, day, 4), 0);
  EXPECT_EQ(std::memcmp(raw + 210, month, 4), 0);
  EXPECT_EQ(MessagesPerDay(r), 0x01020304u);
  EXPECT_EQ(MessagesPerMonth(r), 0xFFFFFFFEu);
}

TEST_F(SulmoTest, AccountsAddReplaceFindOrderDelete) {
  void* h = Open();
  // "b_x" sorts before "bA" only when letters fold to lower case: the file's
  // order and the prefix search must agree on it.
  for (const char* n : {"carol", "bA", "Alice", "b_x", "bob"}) {
    SmsAccountRecord r = MakeRecord(n, "pw", 10);
    r.EnableSmppLogin = 1;
    std::strcpy(r.ForcedSenderAddress, "111,222");
    ASSERT_NE(SMSAddUser(h, &r), 0) << n;
  }
  EXPECT_EQ(SMSGetRecordCount(h), 5);

  // Same name in other case replaces, and the new spelling is kept.
  SmsAccountRecord bob = MakeRecord("BOB", "secret", 77);
  ASSERT_NE(SMSAddUser(h, &bob), 0);
  EXPECT_EQ(SMSGetRecordCount(h), 5);
  EXPECT_EQ(Names(h), (std::vector<std::string>{"Alice", "b_x", "bA", "BOB", "carol"}));

  SmsAccountRecord found{};
  ASSERT_NE(SMSFindUserRecord(h, "bOb", &found), 0);
  EXPECT_EQ(std::memcmp(&found, &bob, sizeof bob), 0);
  ASSERT_NE(SMSFindUserRecord(h, "ALICE", &found), 0);
  EXPECT_STREQ(found.name, "Alice");
  EXPECT_EQ(found.EnableSmppLogin, 1);
  EXPECT_STREQ(found.ForcedSenderAddress, "111,222");
  EXPECT_EQ(MessagesPerDay(found), 10u);
  EXPECT_EQ(SMSFindUserRecord(h, "bo", &found), 0);
  EXPECT_EQ(SMSFindUserRecord(h, "", &found), 0);

  struct Prefix {
    const char* text;
    int index;
    const char* name;
  } prefixes[] = {
      {"", 0, "Alice"},    {"a", 0, "Alice"},  {"B", 1, "b_x"}, {"ba", 2, "bA"}, {"bo", 3, "BOB"},
      {"CAR", 4, "carol"}, {"carols", -1, ""}, {"d", -1, ""},   {"0", -1, ""},
  };
  for (const auto& p : prefixes) {
    SmsAccountRecord r{};
    EXPECT_EQ(SMSFindFirstUserRecord(h, p.text, &r), p.index) << p.text;
    EXPECT_STREQ(r.name, p.name) << p.text;
  }

  // A record works as the name argument of delete.
  ASSERT_NE(SMSFindUserRecord(h, "bA", &found), 0);
  EXPECT_NE(SMSDeleteUser(h, reinterpret_cast<const char*>(&found)), 0);
  EXPECT_NE(SMSDeleteUser(h, "CAROL"), 0);
  EXPECT_EQ(SMSDeleteUser(h, "carol"), 0);
  EXPECT_EQ(Names(h), (std::vector<std::string>{"Alice", "b_x", "BOB"}));
  SMSCloseUserFile(h);

  // Stored for good: a new handle sees the same.
  h = Open(SMS_USER_FILE_READ);
  EXPECT_EQ(Names(h), (std::vector<std::string>{"Alice", "b_x", "BOB"}));
  SMSCloseUserFile(h);
}

TEST_F(SulmoTest, ReadOnlyHandleRefusesWrites) {
  void* rw = Open();
  SmsAccountRecord r = MakeRecord("keep");
  ASSERT_NE(SMSAddUser(rw, &r), 0);
  SMSCloseUserFile(rw);

  void* ro = Open(SMS_USER_FILE_READ);
  SmsAccountRecord other = MakeRecord("new");
  EXPECT_EQ(SMSAddUser(ro, &other), 0);
  EXPECT_EQ(SMSAddUser(ro, &r), 0);
  EXPECT_EQ(SMSDeleteUser(ro, "keep"), 0);
  EXPECT_EQ(Names(ro), std::vector<std::string>{"keep"});
  SMSCloseUserFile(ro);
}

TEST_F(SulmoTest, HandleSeesWritesOfOtherHandles) {
  void* reader = Open(SMS_USER_FILE_READ);
  void* writer = Open();
  EXPECT_EQ(SMSGetRecordCount(reader), 0);
  SmsAccountRecord r = MakeRecord("zed");
  ASSERT_NE(SMSAddUser(writer, &r), 0);
  EXPECT_EQ(SMSGetRecordCount(reader), 1);
  EXPECT_EQ(Names(reader), std::vector<std::string>{"zed"});
  ASSERT_NE(SMSDeleteUser(writer, "zed"), 0);
  EXPECT_EQ(SMSGetRecordCount(reader), 0);
  EXPECT_EQ(SMSFindFirstUserRecord(reader, "z", nullptr), -1);
  SMSCloseUserFile(writer);
  SMSCloseUserFile(reader);
}

TEST_F(SulmoTest, OverlongTextsStayInsideTheirFields) {
  // Every byte set: no text field carries a terminator.
  SmsAccountRecord r;
  std::memset(&r, 'A', sizeof r);
  void* h = Open();
  ASSERT_NE(SMSAddUser(h, &r), 0);

  // A name argument without a terminator within the longest name is refused,
  // and is not read past its 51 bytes (the sanitizer build would see it).
  char unterminated[sizeof r.name];
  std::memset(unterminated, 'A', sizeof unterminated);
  SmsAccountRecord found{};
  EXPECT_EQ(SMSFindUserRecord(h, unterminated, &found), 0);

  ASSERT_NE(SMSFindUserRecord(h, std::string(50, 'a').c_str(), &found), 0);
  EXPECT_EQ(std::strlen(found.name), 50u);
  EXPECT_EQ(std::strlen(found.password), 50u);
  EXPECT_EQ(std::strlen(found.full_name), 100u);
  EXPECT_EQ(std::strlen(found.RestrictIPAddress), 50u);
  EXPECT_EQ(std::strlen(found.ForcedSenderAddress), 132u);
  EXPECT_EQ(std::strlen(found.ThrottleSpeed), 9u);
  EXPECT_EQ(found.web_menu_option, 'A');
  SMSCloseUserFile(h);
}

TEST_F(SulmoTest, BadHandlesAndArgumentsFailCleanly) {
  int not_a_handle = 0;
  void* closed = Open();
  SMSCloseUserFile(closed);
  SmsAccountRecord r = MakeRecord("x");
  for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&not_a_handle), closed}) {
    EXPECT_EQ(SMSFindUserRecord(h, "x", &r), 0);
    EXPECT_EQ(SMSGetRecordCount(h), 0);
    EXPECT_EQ(SMSGetUserRecord(h, 0, &r), 0);
    EXPECT_EQ(SMSFindFirstUserRecord(h, "", &r), -1);
    EXPECT_EQ(SMSAddUser(h, &r), 0);
    EXPECT_EQ(SMSDeleteUser(h, "x"), 0);
    SMSCloseUserFile(h);
  }
  EXPECT_EQ(SMSOpenUserFile(nullptr, SMS_USER_FILE_READ), 0);

  void* h = Open();
  SmsAccountRecord unnamed{};
  EXPECT_EQ(SMSAddUser(h, &unnamed), 0);
  EXPECT_EQ(SMSAddUser(h, nullptr), 0);
  EXPECT_EQ(SMSFindUserRecord(h, nullptr, &r), 0);
  EXPECT_EQ(SMSDeleteUser(h, nullptr), 0);
  EXPECT_EQ(SMSGetUserRecord(h, -1, &r), 0);
  EXPECT_EQ(SMSFindFirstUserRecord(h, nullptr, &r), -1);
  SMSCloseUserFile(h);
}

// Two processes add accounts at the same moment, each through a handle per
// write; none is lost.
TEST_F(SulmoTest, TwoProcessesWriteAccountsAtOnce) {
  constexpr int kEach = 150;
  void* h = Open();  // the file exists before the race starts, as it does in service
  SMSCloseUserFile(h);

  auto write_accounts = [](char prefix) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      void* w = nullptr;
      if (!SMSOpenUserFile(&w, SMS_USER_FILE_READ_WRITE)) {
        ++failures;
        continue;
      }
      std::string name = prefix + std::to_string(i);
      SmsAccountRecord r = MakeRecord(name.c_str());
      if (!SMSAddUser(w, &r)) ++failures;
      SMSCloseUserFile(w);
    }
    return failures;
  };
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(2);
    _exit(write_accounts('c') == 0 ? 0 : 1);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  EXPECT_EQ(write_accounts('p'), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  h = Open(SMS_USER_FILE_READ);
  EXPECT_EQ(SMSGetRecordCount(h), 2 * kEach);
  SmsAccountRecord r{};
  EXPECT_NE(SMSFindUserRecord(h, "C149", &r), 0);
  EXPECT_NE(SMSFindUserRecord(h, "p0", &r), 0);
  SMSCloseUserFile(h);
}

TEST_F(SulmoTest, MessageIdRoundTripWithSubmissionTime) {
  FakeClock clock;
  ScopedClock use(&clock);
  const long long submitted = UnixSeconds(clock.Now());
  ASSERT_NE(SMSCMessageIdAdd("SMPP - Link1", "a1b2", "0000ABCD", "bob", "+111", "+222"), 0);

  char gw[64] = "", account[64] = "", sender[64] = "", recipient[64] = "";
  ASSERT_NE(SMSCMessageIdGet("smpp - link1", "a1b2", gw, sizeof gw, account, sizeof account, sender,
                             sizeof sender, recipient, sizeof recipient),
            0);
  EXPECT_STREQ(gw, "0000ABCD");
  EXPECT_STREQ(account, "bob");
  EXPECT_STREQ(sender, "+111");
  EXPECT_STREQ(recipient, "+222");

  char report[64] = "", user[64] = "", to[64] = "", from[64] = "";
  long long when = 0;
  ASSERT_NE(SMSCMessageIdGet2("SMPP - LINK1", "a1b2", report, sizeof report, user, sizeof user, to,
                              sizeof to, from, sizeof from, &when),
            0);
  EXPECT_STREQ(report, "0000ABCD");
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(to, "+222");
  EXPECT_STREQ(from, "+111");
  EXPECT_EQ(when, submitted);

  // Keys compare exactly, stores are separate, and unknown keys leave the
  // outputs alone.
  std::strcpy(gw, "untouched");
  EXPECT_EQ(
      SMSCMessageIdGet("SMPP - Link1", "A1B2", gw, sizeof gw, nullptr, 0, nullptr, 0, nullptr, 0),
      0);
  EXPECT_EQ(SMSCMessageIdGet("HTTP", "a1b2", gw, sizeof gw, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(gw, "untouched");

  // Recording the key again replaces the entry.
  clock.Advance(std::chrono::minutes(5));
  ASSERT_NE(SMSCMessageIdAdd("SMPP - Link1", "a1b2", "0000FFFF", "", "", "+333"), 0);
  std::strcpy(sender, "default sender");
  ASSERT_NE(SMSCMessageIdGet("SMPP - Link1", "a1b2", gw, sizeof gw, account, sizeof account, sender,
                             sizeof sender, recipient, sizeof recipient),
            0);
  EXPECT_STREQ(gw, "0000FFFF");
  EXPECT_STREQ(account, "");
  EXPECT_STREQ(sender, "default sender");  // nothing stored: the caller's text stays
  EXPECT_STREQ(recipient, "+333");

  std::strcpy(user, "caller");
  std::strcpy(from, "caller sender");
  ASSERT_NE(SMSCMessageIdGet2("SMPP - Link1", "a1b2", report, sizeof report, user, sizeof user, to,
                              sizeof to, from, sizeof from, &when),
            0);
  EXPECT_STREQ(user, "caller");
  EXPECT_STREQ(from, "caller sender");
  EXPECT_EQ(when, submitted + 300);

  EXPECT_EQ(SMSCMessageIdAdd(nullptr, "k", "g", "", "", ""), 0);
  EXPECT_EQ(SMSCMessageIdAdd("HTTP", "", "g", "", "", ""), 0);
  EXPECT_NE(SMSCMessageIdAdd("HTTP", "k", nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(SulmoTest, MessageIdGetCutsToSmallBuffers) {
  ASSERT_NE(SMSCMessageIdAdd("HTTP", "key", "ABCDEFGH", "account", "sender", "recipient"), 0);
  struct Case {
    int size;
    const char* expected;
  } cases[] = {{1, ""}, {2, "A"}, {5, "ABCD"}, {9, "ABCDEFGH"}, {64, "ABCDEFGH"}};
  for (const auto& c : cases) {
    // The buffer is a slice of a larger one filled with a guard byte.
    std::vector<char> space(static_cast<std::size_t>(c.size) + 8, '#');
    ASSERT_NE(
        SMSCMessageIdGet("HTTP", "key", space.data(), c.size, nullptr, 0, nullptr, 0, nullptr, 0),
        0);
    EXPECT_STREQ(space.data(), c.expected) << c.size;
    for (std::size_t i = static_cast<std::size_t>(c.size); i < space.size(); ++i) {
      ASSERT_EQ(space[i], '#') << "written past a buffer of " << c.size;
    }
  }
  // No room at all: nothing is written.
  char none[4] = "xyz";
  char account[3], sender[3], recipient[3];
  long long when = 0;
  ASSERT_NE(SMSCMessageIdGet2("HTTP", "key", none, 0, account, sizeof account, recipient,
                              sizeof recipient, sender, sizeof sender, &when),
            0);
  EXPECT_STREQ(none, "xyz");
  EXPECT_STREQ(account, "ac");
  EXPECT_STREQ(sender, "se");
  EXPECT_STREQ(recipient, "re");
  ASSERT_NE(
      SMSCMessageIdGet2("HTTP", "key", nullptr, 10, nullptr, 10, nullptr, 10, nullptr, 10, nullptr),
      0);
}

TEST_F(SulmoTest, NotificationsExistAfterAdd) {
  EXPECT_EQ(MMSNotificationExist("Modem1", "http://mmsc/x"), 0);
  MMSNotificationAdd("Modem1", "http://mmsc/x");
  EXPECT_NE(MMSNotificationExist("Modem1", "http://mmsc/x"), 0);
  EXPECT_NE(MMSNotificationExist("MODEM1", "http://mmsc/x"), 0);
  EXPECT_EQ(MMSNotificationExist("Modem1", "http://MMSC/X"), 0);
  EXPECT_EQ(MMSNotificationExist("Modem2", "http://mmsc/x"), 0);
  MMSNotificationAdd("Modem1", "http://mmsc/x");  // again: still one entry, no failure
  EXPECT_NE(MMSNotificationExist("Modem1", "http://mmsc/x"), 0);
  EXPECT_EQ(MMSNotificationExist(nullptr, "http://mmsc/x"), 0);
  MMSNotificationAdd(nullptr, nullptr);
}

TEST_F(SulmoTest, EntriesArePurgedAfterSevenDays) {
  FakeClock clock;
  ScopedClock use(&clock);
  auto known = [](const char* key) {
    return SMSCMessageIdGet("HTTP", key, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != 0;
  };
  ASSERT_NE(SMSCMessageIdAdd("HTTP", "old", "1", "", "", ""), 0);
  MMSNotificationAdd("Modem1", "old");
  clock.Advance(std::chrono::hours(24 * 6));
  ASSERT_NE(SMSCMessageIdAdd("HTTP", "recent", "2", "", "", ""), 0);
  MMSNotificationAdd("Modem1", "recent");
  EXPECT_TRUE(known("old"));  // six days: kept
  EXPECT_NE(MMSNotificationExist("Modem1", "old"), 0);

  clock.Advance(std::chrono::hours(24 * 2));
  ASSERT_NE(SMSCMessageIdAdd("HTTP", "new", "3", "", "", ""), 0);
  MMSNotificationAdd("Modem1", "new");
  EXPECT_FALSE(known("old"));
  EXPECT_TRUE(known("recent"));
  EXPECT_TRUE(known("new"));
  EXPECT_EQ(MMSNotificationExist("Modem1", "old"), 0);
  EXPECT_NE(MMSNotificationExist("Modem1", "recent"), 0);
}

TEST_F(SulmoTest, ManyThreadsShareTheStores) {
  constexpr int kThreads = 8, kEach = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        if (!SMSCMessageIdAdd("SMPP - L", key.c_str(), key.c_str(), "", "", "")) ++failures;
        char gw[32] = "";
        if (!SMSCMessageIdGet("SMPP - L", key.c_str(), gw, sizeof gw, nullptr, 0, nullptr, 0,
                              nullptr, 0) ||
            key != gw) {
          ++failures;
        }
        if (i % 10 == 0) {
          void* h = nullptr;
          if (!SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE)) {
            ++failures;
            continue;
          }
          SmsAccountRecord r = MakeRecord(key.c_str());
          if (!SMSAddUser(h, &r) || SMSGetRecordCount(h) <= 0) ++failures;
          SMSCloseUserFile(h);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  void* h = Open(SMS_USER_FILE_READ);
  EXPECT_EQ(SMSGetRecordCount(h), kThreads * kEach / 10);
  SMSCloseUserFile(h);
}

TEST_F(SulmoTest, CorruptFilesMakeCallsFail) {
  for (const char* name : {kAccountFileName, kMessageIdFileName, kNotificationFileName}) {
    std::ofstream out(dir_.file(name), std::ios::binary);
    for (int i = 0; i < 512; ++i) out << "not a database ";
  }
  testing::internal::CaptureStderr();
  void* h = nullptr;
  EXPECT_EQ(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SMSCMessageIdAdd("HTTP", "k", "g", "", "", ""), 0);
  char gw[16] = "";
  EXPECT_EQ(SMSCMessageIdGet("HTTP", "k", gw, sizeof gw, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  MMSNotificationAdd("Modem1", "x");
  EXPECT_EQ(MMSNotificationExist("Modem1", "x"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kAccountFileName), std::string::npos) << err;
  EXPECT_NE(err.find(kMessageIdFileName), std::string::npos) << err;
  EXPECT_NE(err.find(kNotificationFileName), std::string::npos) << err;
}

// A sound database whose contents are not ours: foreign tables and records of
// the wrong length are refused, not trusted.
TEST_F(SulmoTest, ForeignContentIsRefused) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file(kAccountFileName).c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE accounts(name TEXT NOT NULL COLLATE NOCASE PRIMARY KEY, record BLOB NOT "
        "NULL) WITHOUT ROWID;"
        "INSERT INTO accounts VALUES('short', x'41424300');"
        "INSERT INTO accounts VALUES('text', 'not a record');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file(kMessageIdFileName).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE message_ids(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    sqlite3_close(db);
  }
  testing::internal::CaptureStderr();
  void* h = Open();
  SmsAccountRecord r{};
  EXPECT_EQ(SMSFindUserRecord(h, "short", &r), 0);
  EXPECT_EQ(SMSFindUserRecord(h, "text", &r), 0);
  EXPECT_EQ(SMSGetRecordCount(h), 0);
  SmsAccountRecord good = MakeRecord("good");
  EXPECT_NE(SMSAddUser(h, &good), 0);
  EXPECT_EQ(Names(h), std::vector<std::string>{"good"});
  SMSCloseUserFile(h);

  EXPECT_EQ(SMSCMessageIdAdd("HTTP", "k", "g", "", "", ""), 0);
  EXPECT_EQ(SMSCMessageIdGet("HTTP", "k", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("account record of 4 bytes ignored"), std::string::npos) << err;
}

TEST_F(SulmoTest, SettingsReadsGiveValueOrDefaultCutToSize) {
  {
    std::ofstream gw(dir_.file("GORVAN.INI"), std::ios::binary);
    gw << "[GORVAN]\r\nWebPort=8800\r\nLongValue=0123456789\r\nEmpty=\r\n";
    std::ofstream relay(dir_.file("PLENKO.INI"), std::ios::binary);
    relay << "[PLENKO]\r\nWebPort=80\r\n";
  }
  SMSIniSetFilename(dir_.file("GORVAN.INI").c_str());
  PlenkoIniSetFilename(dir_.file("PLENKO.INI").c_str());

  using GetFn = void (*)(const char*, const char*, const char*, char*, int);
  struct Case {
    GetFn get;
    const char* section;
    const char* key;
    const char* def;
    int size;
    const char* expected;
  } cases[] = {
      {SMSIniGetProfileString, "GORVAN", "WebPort", "1", 16, "8800"},
      {SMSIniGetProfileString, "gorvan", "webport", "1", 16, "8800"},
      {SMSIniGetProfileString, "GORVAN", "Missing", "dflt", 16, "dflt"},
      {SMSIniGetProfileString, "Nowhere", "WebPort", "dflt", 16, "dflt"},
      {SMSIniGetProfileString, "GORVAN", "Empty", "dflt", 16, ""},
      {SMSIniGetProfileString, "GORVAN", "LongValue", "", 5, "0123"},
      {SMSIniGetProfileString, "GORVAN", "LongValue", "", 1, ""},
      {SMSIniGetProfileString, "GORVAN", "Missing", "defaultvalue", 4, "def"},
      {SMSIniGetProfileString, "GORVAN", "Missing", nullptr, 8, ""},
      {SMSIniGetProfileString, nullptr, "WebPort", "dflt", 8, "dflt"},
      {PlenkoIniGetProfileString, "PLENKO", "WebPort", "1", 16, "80"},
      {PlenkoIniGetProfileString, "GORVAN", "WebPort", "none", 16, "none"},
  };
  for (const auto& c : cases) {
    std::vector<char> space(static_cast<std::size_t>(c.size) + 8, '#');
    c.get(c.section, c.key, c.def, space.data(), c.size);
    EXPECT_STREQ(space.data(), c.expected) << (c.key ? c.key : "") << " size " << c.size;
    for (std::size_t i = static_cast<std::size_t>(c.size); i < space.size(); ++i) {
      ASSERT_EQ(space[i], '#') << "written past a buffer of " << c.size;
    }
  }

  // The default may sit in the output buffer itself.
  char same[16] = "fallback";
  SMSIniGetProfileString("GORVAN", "Missing", same, same, sizeof same);
  EXPECT_STREQ(same, "fallback");
  char untouched[4] = "abc";
  SMSIniGetProfileString("GORVAN", "WebPort", "", untouched, 0);
  EXPECT_STREQ(untouched, "abc");

  // Without a file named, every read gives the default.
  SMSIniSetFilename(nullptr);
  char value[16] = "";
  SMSIniGetProfileString("GORVAN", "WebPort", "dflt", value, sizeof value);
  EXPECT_STREQ(value, "dflt");
  PlenkoIniSetFilename("");
  PlenkoIniGetProfileString("PLENKO", "WebPort", "dflt", value, sizeof value);
  EXPECT_STREQ(value, "dflt");
}

// The shared library the programs link exports exactly the C entry points and
// reaches the same files as this test's copy of the code.
TEST_F(SulmoTest, SharedLibraryExportsTheEntryPoints) {
  void* lib = dlopen(GW_OUT_DIR "/libsulmo.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"SMSIniSetFilename", "PlenkoIniSetFilename", "SMSIniGetProfileString",
        "PlenkoIniGetProfileString", "SMSOpenUserFile", "SMSCloseUserFile", "SMSFindUserRecord",
        "SMSGetRecordCount", "SMSGetUserRecord", "SMSFindFirstUserRecord", "SMSAddUser",
        "SMSDeleteUser", "SMSCMessageIdAdd", "SMSCMessageIdGet", "SMSCMessageIdGet2",
        "MMSNotificationExist", "MMSNotificationAdd", "OperatorSettingsListAvailable",
        "ChooseOperatorSettings"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  EXPECT_EQ(dlsym(lib, "_ZN8platform19GetProgramDirectoryEv"), nullptr);

  // The library's own copy of the platform layer finds the program directory
  // through the environment.
  const char* saved = getenv(kProgramDirEnv);
  std::string saved_value = saved ? saved : "";
  setenv(kProgramDirEnv, dir_.path().c_str(), 1);
  using AddFn =
      int (*)(const char*, const char*, const char*, const char*, const char*, const char*);
  auto add = reinterpret_cast<AddFn>(dlsym(lib, "SMSCMessageIdAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_NE(add("HTTP", "from-lib", "00000001", "", "", ""), 0);
  using AvailableFn = int (*)();
  auto available = reinterpret_cast<AvailableFn>(dlsym(lib, "OperatorSettingsListAvailable"));
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available(), 0);
  if (saved) {
    setenv(kProgramDirEnv, saved_value.c_str(), 1);
  } else {
    unsetenv(kProgramDirEnv);
  }
  char gw[16] = "";
  EXPECT_NE(SMSCMessageIdGet("HTTP", "from-lib", gw, sizeof gw, nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  EXPECT_STREQ(gw, "00000001");
  dlclose(lib);
}

// The presets follow OPERATORS.TXT: imported when it appears, again when it
// changes; lines that do not fit are skipped; the owner's pick fills the five
// fields, the gateway with its port.
TEST_F(SulmoTest, OperatorPresetsFollowTheImportFile) {
  EXPECT_EQ(OperatorSettingsListAvailable(), 0);
  struct Owner : OperatorSettingsOwner {
    std::vector<std::string> shown;
    int pick = -1;
  } owner;
  owner.choose = [](OperatorSettingsOwner* o, const char* const* items, int count) {
    auto* self = static_cast<Owner*>(o);
    self->shown.assign(items, items + count);
    return self->pick;
  };
  char apn[SULMO_OPERATOR_FIELD_SIZE] = "keep", login[SULMO_OPERATOR_FIELD_SIZE] = "",
       password[SULMO_OPERATOR_FIELD_SIZE] = "", gateway[SULMO_OPERATOR_FIELD_SIZE] = "",
       server[SULMO_OPERATOR_FIELD_SIZE] = "";
  EXPECT_EQ(ChooseOperatorSettings(&owner, apn, login, password, gateway, server), 0);
  EXPECT_TRUE(owner.shown.empty());

  const std::string file = dir_.file("OPERATORS.TXT");
  std::ofstream(file) << "# country, operator, APN, user, password, MMSC, gateway, port\n"
                         "Utopia\tBeta Mobile\tmms.beta\tbeta\tb-pw\thttp://mmsc.beta/mms\t"
                         "10.1.2.3\t9201\r\n"
                         "Atlantis\tAlpha Tel\twap.alpha\t\t\tmmsc.alpha:8002\t10.9.9.9\n"
                         "too\tfew\tfields\n"
                         "\n";
  EXPECT_EQ(OperatorSettingsListAvailable(), 1);
  owner.pick = -1;
  EXPECT_EQ(ChooseOperatorSettings(&owner, apn, login, password, gateway, server), 0);
  EXPECT_STREQ(apn, "keep");
  EXPECT_EQ(owner.shown, (std::vector<std::string>{"Atlantis\tAlpha Tel\twap.alpha",
                                                   "Utopia\tBeta Mobile\tmms.beta"}));
  owner.pick = 1;
  EXPECT_EQ(ChooseOperatorSettings(&owner, apn, login, password, gateway, server), 1);
  EXPECT_STREQ(apn, "mms.beta");
  EXPECT_STREQ(login, "beta");
  EXPECT_STREQ(password, "b-pw");
  EXPECT_STREQ(gateway, "10.1.2.3:9201");
  EXPECT_STREQ(server, "http://mmsc.beta/mms");
  owner.pick = 0;
  EXPECT_EQ(ChooseOperatorSettings(&owner, apn, login, password, gateway, server), 1);
  EXPECT_STREQ(gateway, "10.9.9.9");
  EXPECT_STREQ(login, "");

  // A changed file replaces the presets; an empty one clears them.
  std::ofstream(file) << "Utopia\tGamma\tg\t\t\t\t\t\n";
  owner.pick = 5;
  EXPECT_EQ(ChooseOperatorSettings(&owner, apn, login, password, gateway, server), 0);
  EXPECT_EQ(owner.shown, (std::vector<std::string>{"Utopia\tGamma\tg"}));
  std::ofstream(file, std::ios::trunc).flush();
  EXPECT_EQ(OperatorSettingsListAvailable(), 0);
  EXPECT_EQ(ChooseOperatorSettings(nullptr, apn, login, password, gateway, server), 0);
}

}  // namespace
}  // namespace platform
