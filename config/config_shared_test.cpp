#include "config/config_shared.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"

namespace gorvan {
namespace {

TEST(ConfigSharedTest, TrueSettingsAndSubstrings) {
  for (const char* yes : {"Yes", "yes", "1", "true", "TRUE", "y"}) EXPECT_EQ(IsTrueSettingConfig(yes), 1) << yes;
  for (const char* no : {"On", "", "No", "0", "truex", "false"}) EXPECT_EQ(IsTrueSettingConfig(no), 0) << no;
  EXPECT_EQ(FindSubstringNoCase("gorvan -quiet /i", "-QUIET"), 7u);
  EXPECT_EQ(FindSubstringNoCase("abc", ""), std::string_view::npos);
  EXPECT_EQ(FindSubstringNoCase("ab", "abc"), std::string_view::npos);
}

TEST(ConfigSharedTest, PendingValues) {
  const std::string list = "SMPP - h:1\tUserName=a\tPassword=\tport=77";
  std::string out = "stale";
  EXPECT_TRUE(FindPendingValue(&list, "Password", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(FindPendingValue(&list, "User", out));  // "User=" is not there
  EXPECT_TRUE(FindPendingValue(&list, "PORT", out));
  EXPECT_EQ(out, "77");
  out = "stale";
  EXPECT_FALSE(FindPendingValue(nullptr, "Port", out));
  EXPECT_EQ(out, "");
}

TEST(ConfigSharedTest, DottedAddressesAndPatterns) {
  struct Case {
    const char* in;
    bool pattern;
    const char* out;  // nullptr: refused, text unchanged
  } cases[] = {
      {"  192.168.001.010 \t", false, "192.168.1.10"},
      {"", false, "0.0.0.0"},
      {"10.1.2", false, "10.1.2.0"},
      {"1.2.3.4.5", false, nullptr},
      {"256.1.1.1", false, nullptr},
      {"1.2.3.x", false, nullptr},
      {"10.*.*.*", false, nullptr},
      {"99999999999999999999.1.1.1", false, nullptr},
      {"10.*.*.*", true, "10.*.*.*"},
      {"1*.2.3.4", true, "*.2.3.4"},
      {"*5.2.3.4", true, nullptr},
      {"10.01.*.*", true, "10.1.*.*"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    bool ok = c.pattern ? ParseAddressPattern(text) : ParseDottedAddress(text);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    EXPECT_EQ(text, c.out ? c.out : c.in) << c.in;
  }
}

TEST(ConfigSharedTest, WritesRefuseLineBreaksWithAMessage) {
  ConfigFixture f;
  EXPECT_TRUE(f.program.Put("WebPort", "8800"));
  EXPECT_FALSE(f.program.Put("AdminUser", "bob\r\n[SMPP]"));
  EXPECT_FALSE(f.program.Put("AdminUser", std::string("a\0b", 3)));
  EXPECT_EQ(f.Ini("AdminUser"), "<absent>");
  EXPECT_EQ(f.Ini("WebPort"), "8800");
  ASSERT_EQ(f.host.shown.size(), 2u);
  EXPECT_NE(f.host.shown[0].text.find("AdminUser"), std::string::npos);
  EXPECT_EQ(f.host.shown[0].icon, platform::ui::Icon::kError);
  EXPECT_EQ(f.host.shown[0].caption, kProgramTitle);
}

TEST(ConfigSharedTest, DayCounterStatisticsWalkMonthsAndLeapDays) {
  ConfigFixture f;
  std::string bytes(1464, '\0');
  auto put = [&](int index, unsigned char n) { bytes[4 * index] = static_cast<char>(n); };
  put(0, 3);   // 1 January
  put(59, 2);  // 29 February in a leap year
  put(60, 1);  // 1 March
  f.WriteFile("L-2024.CTR", bytes);
  f.WriteFile("L-2023.CTR", std::string("\x05\0\0", 3));  // short: the rest counts 0
  auto lines = DayCounterStatistics([&](int y) { return f.dir.file("L-" + std::to_string(y) + ".CTR"); }, 2024);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "January 1, 2023\t5 messages", "   TOTAL - January 2023\t5 messages",
                       "January 1, 2024\t3 messages", "   TOTAL - January 2024\t3 messages",
                       "February 29, 2024\t2 messages", "   TOTAL - February 2024\t2 messages",
                       "March 1, 2024\t1 messages", "   TOTAL - March 2024\t1 messages"}));
}

}  // namespace
}  // namespace gorvan
