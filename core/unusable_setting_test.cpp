#include "core/unusable_setting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

TEST(UnusableSettingTest, NumbersInRangeAndEmptyAreUsable) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {{"", true},     {"  ", true},   {"8800", true},   {" 65535 ", true},
               {"0", true},    {"+80", true},  {"70000", false}, {"-1", false},
               {"abc", false}, {"80x", false}, {"8 0", false},   {"99999999999999", false}};
  for (const auto& c : cases) EXPECT_EQ(NumberSettingUsable(c.text, 0, 65535), c.usable) << c.text;
}

// The event log of a temporary program directory.
class CheckedNumberSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    ForgetReportedSettingsForTesting();
  }
  void TearDown() override { ForgetReportedSettingsForTesting(); }

  std::string Events() const {
    std::ifstream in(dir_.path() + "/EVENTLOG.LOG");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Count(const std::string& needle) const {
    const std::string log = Events();
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

  platform::TempDir dir_;
};

TEST_F(CheckedNumberSettingTest, UnusableValuesGiveTheDefaultAndAreReported) {
  struct Case {
    const char* text;
    long value;
    const char* report;  // nullptr: none
  } cases[] = {
      {"", 58, nullptr},
      {"  ", 58, nullptr},
      {"0", 0, nullptr},
      {" 200 ", 200, nullptr},
      {"+7", 7, nullptr},
      {"255", 255, nullptr},
      {"abc", 58, "K=abc cannot be used; using 58 instead."},
      {"-4", 58, "K=-4 cannot be used; using 58 instead."},
      {"256", 58, "K=256 cannot be used; using 58 instead."},
      {"12x", 58, "K=12x cannot be used; using 58 instead."},
      {"99999999999999999999", 58, "K=99999999999999999999 cannot be used; using 58 instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = Count(" cannot be used; ");
    EXPECT_EQ(CheckedNumberSetting("K", c.text, 0, 255, 58), c.value);
    if (c.report) {
      EXPECT_EQ(Count(c.report), 1u) << Events();
    } else {
      EXPECT_EQ(Count(" cannot be used; "), before) << Events();
    }
  }
  CheckedNumberSetting("[SMPP - h:1] SourceTON", "999", 0, 255, 255, "255 (not set)");
  EXPECT_EQ(Count("[SMPP - h:1] SourceTON=999 cannot be used; using 255 (not set) instead."), 1u)
      << Events();
}

// A setting read at every use: one report for each value it is seen with, not
// one for each read.
TEST_F(CheckedNumberSettingTest, ReadAgainAndAgainReportsOncePerValue) {
  for (int i = 0; i < 5; ++i) CheckedNumberSetting("KeepAlive", "abc", 0, 100, 58);
  EXPECT_EQ(Count("KeepAlive=abc cannot be used"), 1u);
  for (int i = 0; i < 5; ++i) CheckedNumberSetting("KeepAlive", "-1", 0, 100, 58);
  EXPECT_EQ(Count("KeepAlive=-1 cannot be used"), 1u);
  // Another key with the same value is its own report.
  CheckedNumberSetting("WindowSize", "-1", 0, 100, 0);
  EXPECT_EQ(Count("WindowSize=-1 cannot be used"), 1u);
  // Mended and broken again: told again.
  EXPECT_EQ(CheckedNumberSetting("KeepAlive", "30", 0, 100, 58), 30);
  CheckedNumberSetting("KeepAlive", "-1", 0, 100, 58);
  EXPECT_EQ(Count("KeepAlive=-1 cannot be used"), 2u);
}

TEST(UnusableSettingTest, GatewaySettingNames) {
  EXPECT_EQ(GatewaySettingName("GORVAN", "UserQueueThreshold"), "UserQueueThreshold");
  EXPECT_EQ(GatewaySettingName("SMPP", "SourceTON"), "[SMPP] SourceTON");
  EXPECT_EQ(GatewaySettingName("SMPP - h:1", "KeepAlive"), "[SMPP - h:1] KeepAlive");
}

TEST(UnusableSettingTest, DirectorySettingPath) {
  EXPECT_EQ(DirectorySettingPath("C:\\logs"), "C:/logs/");
  EXPECT_EQ(DirectorySettingPath("/var/log/"), "/var/log/");
}

}  // namespace
}  // namespace gw
