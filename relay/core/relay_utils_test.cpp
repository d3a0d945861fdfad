#include "relay/core/relay_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/ini.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

TEST(RelayStringsTest, AppendBounded) {
  struct Case {
    const char* buffer;
    const char* text;
    size_t size;
    const char* result;
  } cases[] = {
      {"abcdefgh", "XYZ", 10, "abcdefghX"},
      {"abcdefghij", "XYZ", 10, "abcdefghij"},
      {"abcdefghijkl", "XYZ", 10, "abcdefghijkl"},
      {"", "XYZ", 10, "XYZ"},
      {"", "XYZ", 0, ""},
  };
  for (const auto& c : cases) {
    std::string b = c.buffer;
    AppendBoundedRelay(b, c.text, c.size);
    EXPECT_EQ(b, c.result) << c.buffer << " + " << c.text;
  }
}

TEST(RelayStringsTest, TrimAndFindBytes) {
  std::string s = "abc \r\n\t";
  TrimTrailingWhitespaceRelay(s);
  EXPECT_EQ(s, "abc");
  s = "   ";
  TrimTrailingWhitespaceRelay(s);
  EXPECT_EQ(s, "");

  const std::string data("\x8c\x80\0\0Content-Type: x", 20);
  EXPECT_EQ(FindBytesRelay(data, "Content-Type"), 4u);
  EXPECT_EQ(FindBytesRelay(data, "content-type"), std::string::npos);
  // The match has to end inside the length given.
  EXPECT_EQ(FindBytesRelay(std::string_view(data).substr(0, 10), "Content-Type"),
            std::string::npos);
  EXPECT_EQ(FindBytesRelay(data, ""), std::string::npos);
}

TEST(RelayStringsTest, Base62) {
  for (unsigned v = 0; v < 62; ++v) EXPECT_EQ(Base62DigitValue(Base62Digit(v)), v) << v;
  EXPECT_EQ(Base62Digit(35), 'Z');
  EXPECT_EQ(Base62Digit(62), '0');
  EXPECT_EQ(Base62Digit(1000), '0');
  EXPECT_EQ(Base62DigitValue('Z'), 35u);
  EXPECT_EQ(Base62DigitValue('-'), 0u);
  EXPECT_EQ(Base62DigitValue('\xff'), 0u);
}

TEST(RelayMessageIdTest, Step) {
  EXPECT_EQ(AdvanceMessageIdRelay(0), 9876543u);
  EXPECT_EQ(AdvanceMessageIdRelay(1), 9877888u);
  // 32-bit wrap-around.
  EXPECT_EQ(AdvanceMessageIdRelay(0xFFFFFFFFu), static_cast<uint32_t>(9876543u - 1345u));
  const uint32_t a = NextMessageIdRelay();
  EXPECT_EQ(NextMessageIdRelay(), AdvanceMessageIdRelay(a));
}

class RelayProgramDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetProgramDirectoryForTesting(dir_.path());
    SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
  }
  void TearDown() override { platform::SetProgramDirectoryForTesting(""); }
  platform::TempDir dir_;
};

TEST_F(RelayProgramDirTest, UserDirectories) {
  struct Case {
    const char* user;
    const char* levels;
  } cases[] = {
      {"+447712345678", "PLENKOUSERS/+44771/234/+447712345678/"},
      {"bob", "PLENKOUSERS/bobXXX/XXX/bob/"},
      {"12345", "PLENKOUSERS/12345X/XXX/12345/"},
      {"1234567", "PLENKOUSERS/123456/7XX/1234567/"},
      {"", "PLENKOUSERS/XXXXXX/XXX/X/"},
      // No name leads out of PLENKOUSERS.
      {"../../etc", "PLENKOUSERS/.._.._/etc/.._.._etc/"},
      {"..", "PLENKOUSERS/..XXXX/XXX/__/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserDirectoryRelayLevels(c.user), c.levels) << c.user;
    const std::string dir = GetUserDirectoryRelay(c.user);
    EXPECT_EQ(dir, dir_.path() + "/" + c.levels) << c.user;
    EXPECT_TRUE(Exists(dir)) << dir;
    // Found as it stands the next time.
    EXPECT_EQ(GetUserDirectoryRelay(c.user), dir) << c.user;
  }
  // Levels that exist in another case are used, again and again.
  ASSERT_TRUE(platform::EnsureDirectory(dir_.file("PLENKOUSERS/ALICEX/XXX/ALICE")));
  EXPECT_EQ(GetUserDirectoryRelay("alice"), dir_.path() + "/PLENKOUSERS/ALICEX/XXX/ALICE/");
  EXPECT_EQ(GetUserDirectoryRelay("alice"), dir_.path() + "/PLENKOUSERS/ALICEX/XXX/ALICE/");
}

TEST_F(RelayProgramDirTest, MmsSmsDataDirectory) {
  EXPECT_EQ(GetMmsSmsDataDirectory(), dir_.path() + "/MMSSMS/");
  EXPECT_TRUE(Exists(dir_.file("MMSSMS")));
  testing_support::WriteFile(dir_.file("PLENKO.INI"),
                             "[PLENKO]\r\nMmsSmsDataDir=" + dir_.path() + "/elsewhere\r\n");
  EXPECT_EQ(GetMmsSmsDataDirectory(), dir_.path() + "/elsewhere/");
  // A configured directory is not created.
  EXPECT_FALSE(Exists(dir_.file("elsewhere")));
}

std::vector<std::string> AlertFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : platform::ListDirectory(dir, "*.RFC")) out.push_back(e.name);
  return out;
}

TEST_F(RelayProgramDirTest, AlertMail) {
  const std::string out = dir_.file("PLENKOOUT");
  SendAlertEMailRelay(kAlertError, "no recipient");
  EXPECT_TRUE(AlertFiles(out).empty());

  testing_support::WriteFile(dir_.file("GORVAN.INI"),
                             "[GORVAN]\r\nAlertEMailRecip=ops@example.org\r\n"
                             "AlertEMailSendError=No\r\nAlertEMailSender=relay@example.org\r\n");
  SendAlertEMailRelay(kAlertError, "switched off");
  EXPECT_TRUE(AlertFiles(out).empty());
  SendAlertEMailRelay(kAlertInformation, "Link up");
  SendAlertEMailRelay(7, "odd level");
  const auto files = AlertFiles(out);
  ASSERT_EQ(files.size(), 2u);
  std::string all;
  for (const auto& f : files) all += testing_support::ReadFile(out + "/" + f);
  EXPECT_NE(all.find("To: ops@example.org\r\nX-PLENKO-RCPT-TO: ops@example.org\r\nDate: "),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("From: relay@example.org\r\nSubject:  TirzelSMS Alert - Information\r\n\r\n"
                     "Link up\r\n"),
            std::string::npos);
  EXPECT_NE(all.find("Subject:  TirzelSMS Alert - Unknown\r\n"), std::string::npos);
}

std::string QuotaBytes(std::initializer_list<std::pair<size_t, uint32_t>> days, size_t size) {
  std::string b(size, '\0');
  for (auto [day, value] : days) {
    for (int i = 0; i < 4; ++i) b[day * 4 + i] = static_cast<char>(value >> (8 * i));
  }
  return b;
}

uint32_t DayCounter(const std::string& bytes, size_t day) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[day * 4 + i]);
  return v;
}

TEST_F(RelayProgramDirTest, MigrationOfOldStatisticsFiles) {
  const std::string user_dir = dir_.path() + "/PlenkoUsers/447700/XXX/447700/";
  // The older layout kept its files in "PlenkoUsers"; the new tree meets it
  // there whatever the case of the name.
  testing_support::WriteFile(dir_.file("PlenkoUsers/447700-2024.QTA"),
                             QuotaBytes({{10, 5}, {11, 1}}, kQuotaFileBytes));
  testing_support::WriteFile(user_dir + "447700-2024.QTA", QuotaBytes({{10, 3}, {11, 9}}, 100));
  testing_support::WriteFile(dir_.file("PlenkoUsers/447700-2023.QTA"),
                             QuotaBytes({{1, 4}}, kQuotaFileBytes));
  testing_support::WriteFile(dir_.file("PlenkoUsers/447700-QUOTA.ERR"), "old");
  testing_support::WriteFile(dir_.file("PlenkoUsers/bob-QUOTA.ERR"), "old");
  testing_support::WriteFile(dir_.path() + "/PlenkoUsers/bobXXX/XXX/bob/bob-QUOTA.ERR", "new");
  testing_support::WriteFile(dir_.file("PlenkoUsers/nodash.QTA"), "x");

  std::atomic<bool> stop{false};
  MovePlenkoUsersFilesIn(stop);

  const std::string merged = testing_support::ReadFile(user_dir + "447700-2024.QTA");
  ASSERT_EQ(merged.size(), kQuotaFileBytes);
  EXPECT_EQ(DayCounter(merged, 10), 5u);
  EXPECT_EQ(DayCounter(merged, 11), 9u);
  EXPECT_EQ(DayCounter(testing_support::ReadFile(user_dir + "447700-2023.QTA"), 1), 4u);
  EXPECT_EQ(testing_support::ReadFile(user_dir + "447700-QUOTA.ERR"), "old");
  EXPECT_EQ(testing_support::ReadFile(dir_.path() + "/PlenkoUsers/bobXXX/XXX/bob/bob-QUOTA.ERR"),
            "new");
  for (const char* gone : {"447700-2024.QTA", "447700-2023.QTA", "447700-QUOTA.ERR",
                           "bob-QUOTA.ERR"}) {
    EXPECT_FALSE(Exists(dir_.file(std::string("PlenkoUsers/") + gone))) << gone;
  }
  EXPECT_TRUE(Exists(dir_.file("PlenkoUsers/nodash.QTA")));
}

TEST_F(RelayProgramDirTest, AnOldQuotaFileThatCannotBeOpenedIsKept) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);  // the 30-second open retries pass at once
  const std::string user_dir = dir_.path() + "/PlenkoUsers/447700/XXX/447700/";
  const std::string old = dir_.file("PlenkoUsers/447700-2024.QTA");
  testing_support::WriteFile(old, QuotaBytes({{10, 5}}, kQuotaFileBytes));
  testing_support::WriteFile(user_dir + "447700-2024.QTA", QuotaBytes({{10, 3}}, kQuotaFileBytes));
  {
    // Someone holds the old file for writing: its counters cannot be read.
    std::optional<platform::ShareFile> held = platform::ShareFile::OpenClaim(old);
    ASSERT_TRUE(held);
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    MovePlenkoUsersFilesIn(stop);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("MovePlenkoUsersFiles: Unable to open " + old + ", kept for the next start"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(Exists(old));
  EXPECT_EQ(DayCounter(testing_support::ReadFile(user_dir + "447700-2024.QTA"), 10), 3u);
  // The next start merges it.
  std::atomic<bool> stop{false};
  MovePlenkoUsersFilesIn(stop);
  EXPECT_FALSE(Exists(old));
  EXPECT_EQ(DayCounter(testing_support::ReadFile(user_dir + "447700-2024.QTA"), 10), 5u);
}

}  // namespace
}  // namespace gw
