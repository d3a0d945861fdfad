#include "core/text_encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

using namespace std::literals;

TEST(TextEncoding, Utf8ToUcs2Forms) {
  struct Case {
    std::string_view text;
    std::u16string units;
  } cases[] = {
      {"Az", u"Az"},
      {"\xC3\xA9\xCE\x94", u"\u00E9\u0394"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // beyond U+FFFF: a surrogate pair
      {"\xC0\x80", u"-"},                     // comes out 0
      {"a\xE2\x82", u"a-"},                   // cut off by the end
      {"a\xE2\x82\0b"sv, u"a-"},              // cut off by a NUL
      {"\x80\xBF", u"\u0080\u00BF"},          // stray following bytes stand for themselves
      {"\xFE\xFF", u"\u00FE\u00FF"},
      {"\xC3"
       "A",
       u"\u00C1"},                          // following bytes give six bits, checked or not
      {"\xF8\x88\x88\x80\x80", u"\x8000"},  // five-byte form cut to 16 bits
      {"\xFC\x80\x80\x80\x80\x80", u"-"},   // six-byte form that comes out 0
      {"x\0y"sv, u"x"},
  };
  for (const auto& c : cases) {
    std::u16string out = u"old";
    EXPECT_EQ(Utf8ToUcs2(c.text, out, 100), c.units.size());
    EXPECT_EQ(out, c.units) << c.text;
  }
  std::u16string out;
  EXPECT_EQ(Utf8ToUcs2("abcdef", out, 4), 4u);
  EXPECT_EQ(out, u"abcd");
  // A pair is not split at the limit.
  EXPECT_EQ(Utf8ToUcs2("ab\xF0\x9F\x98\x80", out, 3), 2u);
  EXPECT_EQ(Utf8ToUcs2("ab\xF0\x9F\x98\x80", out, 4), 4u);
}

TEST(TextEncoding, Ucs2ToUtf8StopsSevenShortOfTheBuffer) {
  struct Case {
    std::u16string units;
    size_t buffer_size;
    std::string text;
  } cases[] = {
      {u"A\u00E9\u20AC", 100, "A\xC3\xA9\xE2\x82\xAC"},
      {u"\xD83D\xDE00", 100, "\xF0\x9F\x98\x80"},  // a pair is one character
      {u"a\xD83D"
       u"b",
       100, "a-b"},  // a lone surrogate is not
      {u"a\xDE00", 100, "a-"},
      {u"\xFEFFx", 100, "\xEF\xBB\xBFx"},  // a byte-order mark is kept
      {u"ab\0cd"s, 100, "ab"},
      {u"abcdefghij", 12, "abcde"},                // stops once 12 - 7 bytes are written
      {u"abcd\u20ACxyz", 12, "abcd\xE2\x82\xAC"},  // the last character may run over
      {u"abc", 7, ""},
      {u"abc", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(Ucs2ToUtf8(c.units, out, c.buffer_size), c.text.size());
    EXPECT_EQ(out, c.text);
    EXPECT_LT(out.size(), std::max<size_t>(c.buffer_size, 1));
  }
}

TEST(TextEncoding, HexUcs2ToUtf8) {
  struct Case {
    std::string_view hex;
    size_t max_len;
    std::string text;
  } cases[] = {
      {"00480069", 100, "Hi"},
      {"0048006", 100, "H\x06"},  // a final shorter group is a unit too
      {"004800e9", 100, "H\xC3\xA9"},
      {"0048 0069", 100, "H"},  // only the leading run of digits
      {"D83DDE00", 100, "\xF0\x9F\x98\x80"},
      {"D83D0041", 100, "-A"},
      {"004100000042", 100, "A"},  // a 0 unit ends the text
      {"", 100, ""},
      {"00480069", 1, "H"},  // bounded
      {"004800E9", 2, "H"},  // never half a character
      {"004800E9", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(HexUcs2ToUtf8(c.hex, out, c.max_len), c.text.size());
    EXPECT_EQ(out, c.text) << c.hex;
  }
  // At most 8191 units.
  std::string hex;
  for (int i = 0; i < 9000; ++i) hex += "0041";
  std::string out;
  EXPECT_EQ(HexUcs2ToUtf8(hex, out, 100000), 8191u);
}

TEST(TextEncoding, HexNumbers) {
  struct Case {
    std::string_view text;
    uint8_t value;
    size_t pos_after;
  } cases[] = {
      {"4a", 0x4A, 2},
      {"FF00", 0xFF, 2},
      {"4", 0x40, 1},
      {"", 0, 0},
      {"zz", 0x00, 2},
      {"g1", 0x01, 2},
      {"1\0"
       "2"sv,
       0x10, 1},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(ParseHexByte(c.text, pos), c.value) << c.text;
    EXPECT_EQ(pos, c.pos_after) << c.text;
  }
  EXPECT_EQ(ParseHexNumber("1F"), 0x1Fu);
  EXPECT_EQ(ParseHexNumber("08x9"), 8u);
  EXPECT_EQ(ParseHexNumber("x9"), 0u);
  EXPECT_EQ(ParseHexNumber("deadBEEF"), 0xDEADBEEFu);
  EXPECT_TRUE(HasEightBitChars("ab\x80"));
  EXPECT_FALSE(HasEightBitChars("ab\x7F"));
}

// What an XML document declared UTF-8 can hold of each character above
// 0x7F: the noncharacters U+FFFE and U+FFFF, which no XML document may hold,
// and bytes that are no UTF-8 (a surrogate written as UTF-8 among them).
TEST(TextEncoding, XmlCharacters) {
  struct Case {
    std::string_view text;
    std::string_view xml;
  } cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "&#237;&#160;&#128;"},
      {"\xE9\xC3", "&#233;&#195;"},
  };
  for (const Case& c : cases) {
    std::string out;
    for (size_t i = 0; i < c.text.size();) i += AppendXmlCharacter(out, c.text, i);
    EXPECT_EQ(out, c.xml) << c.text;
  }
}

TEST(TextEncoding, Utf8CutFallsBetweenCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e acute, euro, a face
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (size_t max = 0; max < std::size(expected); ++max) {
    EXPECT_EQ(Utf8CutLength(text, max), expected[max]) << max;
  }
  // Bytes that are no UTF-8 are cut where asked.
  EXPECT_EQ(Utf8CutLength("\x80\x80\x80\x80\x80", 4), 4u);
  EXPECT_EQ(Utf8CutLength("\xE9\xE9", 1), 1u);
}

// Texts of 16-bit units by charset: the order of their octets, byte-order
// marks, surrogate pairs, a zero unit or an odd octet at the end.
TEST(TextEncoding, SixteenBitTextsBecomeUtf8) {
  struct Case {
    std::string_view charset;
    std::string_view octets;
    std::string_view utf8;
  } cases[] = {
      {"ISO-10646-UCS-2", {"\x00G\x00\xFC\x20\xAC", 6}, "G\xC3\xBC\xE2\x82\xAC"},
      {"utf-16", {"\xFE\xFF\x00G", 4}, "G"},
      {"UTF-16", {"\xFF\xFEG\x00", 4}, "G"},
      {"utf-16le", {"G\x00\x00\x00H\x00", 6}, "G"},
      {"utf-16BE", {"\xD8\x3D\xDE\x00\x00", 5}, "\xF0\x9F\x98\x80"},
      {"iso-8859-1", {"\xE9\x00x", 3}, {"\xE9\x00x", 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSixteenBitCharsetName(c.charset), c.charset != "iso-8859-1") << c.charset;
    EXPECT_EQ(SixteenBitTextToUtf8(c.charset, c.octets), c.utf8) << c.charset;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TextEncoding, CopyFileDataCopiesTheRestAndEndsTheTarget) {
  platform::TempDir dir;
  std::ofstream(dir.file("src"), std::ios::binary) << std::string(70000, 'x') << "tail";
  std::ofstream(dir.file("dst"), std::ios::binary) << "keep" << std::string(100000, '-');
  int src = open(dir.file("src").c_str(), O_RDONLY);
  int dst = open(dir.file("dst").c_str(), O_RDWR);
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  lseek(src, 69998, SEEK_SET);
  lseek(dst, 4, SEEK_SET);
  EXPECT_TRUE(CopyFileData(src, dst));
  close(src);
  close(dst);
  EXPECT_EQ(ReadAll(dir.file("dst")), "keepxxtail");
}

TEST(TextEncoding, CopyFileDataReportsFailures) {
  platform::TempDir dir;
  std::ofstream(dir.file("src"), std::ios::binary) << "data";
  std::ofstream(dir.file("dst"), std::ios::binary) << "old content";
  // A target that cannot be written.
  int src = open(dir.file("src").c_str(), O_RDONLY);
  int dst = open(dir.file("dst").c_str(), O_RDONLY);
  EXPECT_FALSE(CopyFileData(src, dst));
  close(src);
  close(dst);
  // A source that cannot be read is a failure too, and the target is not cut.
  src = open(dir.file("src").c_str(), O_WRONLY);
  dst = open(dir.file("dst").c_str(), O_RDWR);
  EXPECT_FALSE(CopyFileData(src, dst));
  close(src);
  close(dst);
  EXPECT_EQ(ReadAll(dir.file("dst")), "old content");
}

}  // namespace
}  // namespace gw
