#include "platform/trevane/cimd_text.h"

#include <gtest/gtest.h>

#include <string>

namespace trevane {
namespace {

struct Case {
  const char* utf8;
  const char* cimd;
};

// UTF-8 and the CIMD2 form, both ways.
TEST(CimdTextTest, SpecialCharactersBothWays) {
  const Case cases[] = {
      {"Hello, World 123!", "Hello, World 123!"},
      {"\xE2\x82\xAC", "_XXe"},  // euro sign, from the extension table
      {"{}[]~\\^|", "_XX(_XX)_XX<_XX>_XX=_XX/_XX_gl_XX_!!"},
      {"@", "_Oa"},
      {"$", "$"},
      {"\xC2\xA4", "_ox"},  // currency sign
      {"_", "_--"},         // the escape character itself
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xC3\x96\xC3\x9C", "_a\"_o\"_u\"_A\"_O\"_U\""},
      {"\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB1\xC3\x87\xC3\x9F", "_e'_e`_a`_n~_C,_ss"},
      {"\xCE\x94\xCE\xA3\xCE\xA9", "_gd_gs_go"},  // Delta, Sigma, Omega
      {"\xC2\xA3\xC2\xA5\xC2\xA7\xC2\xBF\xC2\xA1", "_L-_Y-_so_??_!!"},
      {"line\r\nnext", "line\r\nnext"},
  };
  for (const Case& c : cases) {
    std::string cimd;
    ASSERT_TRUE(Utf8ToCimdText(c.utf8, cimd));
    EXPECT_EQ(cimd, c.cimd) << c.utf8;
    EXPECT_EQ(CimdTextToUtf8(c.cimd), c.utf8) << c.cimd;
  }
}

TEST(CimdTextTest, LenientReading) {
  EXPECT_EQ(CimdTextToUtf8("a@b"), "a@b");    // bare '@'
  EXPECT_EQ(CimdTextToUtf8("_zz_"), "_zz_");  // unknown combinations kept
  EXPECT_EQ(CimdTextToUtf8("x_"), "x_");
  EXPECT_EQ(CimdTextToUtf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");  // Latin-1 bytes
  EXPECT_EQ(CimdTextToUtf8("_XX"), "");                         // escape at the end
  EXPECT_EQ(CimdTextToUtf8("_XX?"), "-");                       // undefined extension
}

TEST(CimdTextTest, CharactersOutsideTheAlphabetAndLimits) {
  std::string out;
  ASSERT_TRUE(Utf8ToCimdText("\xE4\xB8\xAD", out));  // a CJK character
  EXPECT_EQ(out, "-");
  EXPECT_TRUE(Utf8ToCimdText(std::string(kMaxTextSeptets, 'a'), out));
  EXPECT_FALSE(Utf8ToCimdText(std::string(kMaxTextSeptets + 1, 'a'), out));
  // The euro sign costs two septets.
  EXPECT_FALSE(Utf8ToCimdText(std::string(kMaxTextSeptets - 1, 'a') + "\xE2\x82\xAC", out));
}

}  // namespace
}  // namespace trevane
