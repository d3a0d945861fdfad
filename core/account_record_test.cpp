#include "core/account_record.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(AccountRecordTest, ThrottleSpeedTakesMessagesOrMessagesPerSeconds) {
  struct Case {
    const char* typed;
    const char* stored;  // nullptr: refused
  } const cases[] = {
      {"5", "5"},
      {"10/2", "10/2"},
      {" 10 / 2 ", "10/2"},
      {"\t7\t", "7"},
      {"007/010", "7/10"},
      {"123456789", "123456789"},
      {"1234567/9", "1234567/9"},
      {"0000000001/1", "1/1"},
      // Cut to the record's nine characters it would be another limit.
      {"1234567890", nullptr},
      {"12345678/10", nullptr},
      {"", nullptr},
      {"  ", nullptr},
      {"abc", nullptr},
      {"x5/1", nullptr},
      {"5x", nullptr},
      {"-1/5", nullptr},
      {"+5", nullptr},
      {"0", nullptr},
      {"0/5", nullptr},
      {"5/0", nullptr},
      {"5/", nullptr},
      {"/5", nullptr},
      {"5/2/1", nullptr},
      {"1 0", nullptr},
      {"5\n", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> speed = ThrottleSpeedText(c.typed);
    if (c.stored) {
      EXPECT_EQ(speed, std::optional<std::string>(c.stored)) << '"' << c.typed << '"';
    } else {
      EXPECT_EQ(speed, std::nullopt) << '"' << c.typed << '"';
    }
  }
}

}  // namespace
}  // namespace gw
