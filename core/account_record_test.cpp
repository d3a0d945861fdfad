#include "core/account_record.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(AccountRecordTest, ThrottleSpeedGivesThePacingInterval) {
  struct Case {
    const char* text;
    std::optional<int64_t> interval;
  };
  const Case cases[] = {
      {"10/2", 200}, {"5", 200},         {"1 /3", 3000}, {"3/0", 333},   {"5/0", 200},
      {"10/0", 100}, {"2/", 500},        {"99999999999", 0},  // more messages than milliseconds
      {"0/5", {}},   {"0", {}},          {"0/0", {}},    {"", {}},       {" 5", {}},
      {"x5", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrottleSpeedInterval(c.text), c.interval) << c.text;
  }
}

// What is typed is stored so that the gateway reads the limit that was
// typed: a count N of messages, optionally per M seconds (0 messages is no
// limit, 0 seconds is 1), or nothing for no limit. Text that is no such
// count is refused.
TEST(AccountRecordTest, ThrottleSpeedTakesMessagesOrMessagesPerSeconds) {
  struct Accepted {
    const char* typed;
    const char* stored;
    std::optional<int64_t> interval;  // as the gateway reads the stored text
  } const accepted[] = {
      {"5", "5", 200},
      {"10/2", "10/2", 200},
      {" 10 / 2 ", "10/2", 200},
      {"\t7\t", "7", 142},
      {"007/010", "7/10", 1428},
      {"123456789", "123456789", 0},
      {"1234567/9", "1234567/9", 0},
      {"0000000001/1", "1/1", 1000},
      {"0", "0", std::nullopt},
      {"0/5", "0/5", std::nullopt},
      {"0/0", "0/0", std::nullopt},
      {"5/0", "5/0", 200},
      {"10/0", "10/0", 100},
      {"", "", std::nullopt},
      {"  ", "", std::nullopt},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE('"' + std::string(c.typed) + '"');
    const std::optional<std::string> speed = ThrottleSpeedText(c.typed);
    ASSERT_EQ(speed, std::optional<std::string>(c.stored));
    EXPECT_EQ(ThrottleSpeedInterval(*speed), c.interval);
  }
  for (const char* refused : {
           // Cut to the record's nine characters it would be another limit.
           "1234567890", "12345678/10",
           // No count of messages.
           "abc", "x5/1", "5x", "-1/5", "+5", "5/", "/5", "5/2/1", "1 0", "5\n", "5/x"}) {
    EXPECT_EQ(ThrottleSpeedText(refused), std::nullopt) << '"' << refused << '"';
  }
}

}  // namespace
}  // namespace gw
