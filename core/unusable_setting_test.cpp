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

// Each reading with the texts at its edges: the value used, and whether the
// text is told as unusable (with the default, 58, used instead).
TEST_F(CheckedNumberSettingTest, EachReadingTakesWhatItCanUseAndReportsTheRest) {
  using R = NumberReading;
  constexpr long kNo = -999;  // reported, the default used
  const struct Case {
    NumberReading reading;
    const char* text;
    long value;  // kNo: reported, 58 used
  } cases[] = {
      // No number at all, whatever the reading.
      {R::Unsigned32(), "abc", kNo},
      {R::LowBits(8), "12x", kNo},
      {R::AsItIs(), "8 0", kNo},
      {R::AsItIs(), "-", kNo},
      {R::AsItIs(), "1e3", kNo},
      // Beyond the 32 bits a number is kept in, either side.
      {R::Unsigned32(), "4294967296", kNo},
      {R::Unsigned32(), "-4294967296", kNo},
      {R::LowBits(16), "99999999999999999999", kNo},
      // Empty: the default, untold.
      {R::Range(0, 255), "", 58},
      {R::Unsigned32(), "  ", 58},
      // A range: as it is within it, told beyond it.
      {R::Range(0, 255), "0", 0},
      {R::Range(0, 255), " 200 ", 200},
      {R::Range(0, 255), "+7", 7},
      {R::Range(0, 255), "255", 255},
      {R::Range(0, 255), "00000000000000000255", 255},
      {R::Range(0, 255), "-4", kNo},
      {R::Range(0, 255), "256", kNo},
      // Unsigned 32 bits: a negative number wraps.
      {R::Unsigned32(), "4294967295", 4294967295},
      {R::Unsigned32(), "-1", 4294967295},
      {R::Unsigned32(), "-4294967295", 1},
      {R::Unsigned32(), "0", 0},
      // Low bits of the 32-bit word.
      {R::LowBits(8), "255", 255},
      {R::LowBits(8), "256", 0},
      {R::LowBits(8), "257", 1},
      {R::LowBits(8), "-1", 255},
      {R::LowBits(8), "4294967295", 255},
      {R::LowBits(16), "-1", 65535},
      {R::LowBits(16), "65536", 0},
      {R::LowBits(16), "65571", 35},
      // Any number as it is.
      {R::AsItIs(), "-1", -1},
      {R::AsItIs(), "4294967295", 4294967295},
      {R::AsItIs(), "-4294967295", -4294967295},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ForgetReportedSettingsForTesting();
    const size_t before = Count(" cannot be used; ");
    EXPECT_EQ(CheckedNumberSetting("K", c.text, c.reading, 58), c.value == kNo ? 58 : c.value);
    if (c.value == kNo) {
      EXPECT_EQ(Count("K=" + std::string(c.text) + " cannot be used; using 58 instead."), 1u)
          << Events();
    } else {
      EXPECT_EQ(Count(" cannot be used; "), before) << Events();
    }
  }
  CheckedNumberSetting("[SMPP - h:1] SourceTON", "x9", R::LowBits(8), 255, "255 (not set)");
  EXPECT_EQ(Count("[SMPP - h:1] SourceTON=x9 cannot be used; using 255 (not set) instead."), 1u)
      << Events();
}

// A setting read at every use: one report for each value it is seen with, not
// one for each read.
TEST_F(CheckedNumberSettingTest, ReadAgainAndAgainReportsOncePerValue) {
  constexpr NumberReading kSeconds = NumberReading::Range(0, 100);
  for (int i = 0; i < 5; ++i) CheckedNumberSetting("KeepAlive", "abc", kSeconds, 58);
  EXPECT_EQ(Count("KeepAlive=abc cannot be used"), 1u);
  for (int i = 0; i < 5; ++i) CheckedNumberSetting("KeepAlive", "-1", kSeconds, 58);
  EXPECT_EQ(Count("KeepAlive=-1 cannot be used"), 1u);
  // Another key with the same value is its own report.
  CheckedNumberSetting("WindowSize", "-1", kSeconds, 0);
  EXPECT_EQ(Count("WindowSize=-1 cannot be used"), 1u);
  // Mended and broken again: told again.
  EXPECT_EQ(CheckedNumberSetting("KeepAlive", "30", kSeconds, 58), 30);
  CheckedNumberSetting("KeepAlive", "-1", kSeconds, 58);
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
