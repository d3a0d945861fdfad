#include "platform/os/whole_number.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(WholeNumberTest, TakesDigitsWithBlanksAroundAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<long> value;
  } const cases[] = {
      {"0", 0},
      {"42", 42},
      {" \t42\t ", 42},
      {"007", 7},
      {"4294967296", 4294967296L},
      {"999999999999999999", 999999999999999999L},
      {"0000000000000000001", std::nullopt},  // 19 digits
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"abc", std::nullopt},
      {"12x", std::nullopt},
      {"x12", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1 000", std::nullopt},
      {"1.5", std::nullopt},
      {"5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseWholeNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace platform
