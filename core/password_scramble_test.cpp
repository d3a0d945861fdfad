#include "core/password_scramble.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

constexpr std::string_view kKey = kPasswordScrambleKey;

TEST(PasswordScrambleTest, KnownValuesStayReadable) {
  // Stored files hold these texts; they must keep unscrambling the same way.
  struct Case {
    std::string_view clear;
    std::string_view scrambled;
  } cases[] = {{"secret", "DZOTLSAXOTLO"}, {"a", "FL"}, {"Zulk!9", "GQPTKTCOCXOZ"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ScramblePassword(kKey, c.clear), c.scrambled) << c.clear;
    EXPECT_EQ(UnscramblePassword(kKey, c.scrambled), c.clear) << c.clear;
  }
}

TEST(PasswordScrambleTest, EveryByteRoundTripsInTheLetterRanges) {
  std::string all;
  for (int b = 1; b <= 255; ++b) all.push_back(static_cast<char>(b));
  for (std::string_view key :
       {kKey, std::string_view("k"), std::string_view("\xFF\x80 long key")}) {
    const std::string scrambled = ScramblePassword(key, all);
    ASSERT_EQ(scrambled.size(), 2 * all.size());
    for (size_t i = 0; i < scrambled.size(); i += 2) {
      EXPECT_TRUE(scrambled[i] >= 'A' && scrambled[i] <= 'P') << i;
      EXPECT_TRUE(scrambled[i + 1] >= 'K' && scrambled[i + 1] <= 'Z') << i;
    }
    EXPECT_EQ(UnscramblePassword(key, scrambled), all);
  }
}

TEST(PasswordScrambleTest, EmptyLongAndDamagedInput) {
  EXPECT_EQ(ScramblePassword(kKey, ""), "");
  EXPECT_EQ(ScramblePassword("", "secret"), "");
  EXPECT_EQ(UnscramblePassword(kKey, ""), "");
  EXPECT_EQ(UnscramblePassword("", "DZOTLSAXOTLO"), "");
  // At most 499 bytes are scrambled, and read back.
  const std::string long_password(600, 'x');
  const std::string scrambled = ScramblePassword(kKey, long_password);
  EXPECT_EQ(scrambled.size(), 2 * kScrambledPasswordMax);
  EXPECT_EQ(UnscramblePassword(kKey, scrambled + scrambled),
            std::string(kScrambledPasswordMax, 'x'));
  // A letter outside its range counts as a zero nibble, an odd last letter
  // gives the high nibble alone, and a byte that comes out zero ends the
  // password ("LK" and "EY" are what a zero byte scrambles to at the first and
  // second place).
  struct Damaged {
    std::string_view scrambled;
    std::string_view clear;
  } damaged[] = {{"[ZOTLS",
                  "\xA3"
                  "ec"},
                 {"D!OTLS",
                  "\x80"
                  "ec"},
                 {"DZOTL", "sek"},
                 {"LKOTLS", ""},
                 {"DZEYLS", "s"}};
  for (const Damaged& d : damaged) {
    EXPECT_EQ(UnscramblePassword(kKey, d.scrambled), d.clear) << d.scrambled;
  }
}

}  // namespace
}  // namespace gw
