#include "core/unusable_setting.h"

#include <gtest/gtest.h>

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

TEST(UnusableSettingTest, DirectorySettingPath) {
  EXPECT_EQ(DirectorySettingPath("C:\\logs"), "C:/logs/");
  EXPECT_EQ(DirectorySettingPath("/var/log/"), "/var/log/");
}

}  // namespace
}  // namespace gw
