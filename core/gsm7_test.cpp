#include "core/gsm7.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace gw {
namespace {

using namespace std::literals;

std::vector<uint8_t> ToGsm(std::string_view text, size_t limit = 0, size_t room = 20000) {
  std::vector<uint8_t> out(room);
  out.resize(Utf8ToGsm(text, out, limit));
  return out;
}

std::string ToUtf8(const std::vector<uint8_t>& septets, size_t max_len = 100000) {
  std::string out;
  GsmToUtf8(septets, out, max_len);
  return out;
}

std::string Latin1Byte(int b) {
  return std::string(1, static_cast<char>(b));
}

// Code point as UTF-8, written independently of the code under test.
std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(Gsm7, ConversionExamples) {
  struct Case {
    const char* text;
    std::vector<uint8_t> septets;
    const char* back;  // the text after the round trip
  } cases[] = {
      {"Hello [x]",
       {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x1B, 0x3C, 0x78, 0x1B, 0x3E},
       "Hello [x]"},
      {"\xE2\x82\xAC"
       "5",
       {0x1B, 0x65, 0x35},
       "\xE2\x82\xAC"
       "5"},
      {"\xC3\x87"
       "a",
       {0x09, 0x61},
       "\xC3\x87"
       "a"},  // capital C cedilla survives
      {"\xC3\xA7"
       "a",
       {0x09, 0x61},
       "\xC3\x87"
       "a"},  // small one comes back capital
      {"\xE2\x80\x9Chi\xE2\x80\x9D", {0x2D, 0x68, 0x69, 0x2D}, "-hi-"},  // curly quotes
      {"@$_", {0x00, 0x02, 0x11}, "@$_"},
      {"\xCE\x94\xCE\xA9\xCE\xA3",
       {0x10, 0x15, 0x18},
       "\xCE\x94\xCE\xA9\xCE\xA3"},                // Delta Omega Sigma
      {"\xCE\xB1", {0x2D}, "-"},                   // small alpha is not in the alphabet
      {"\xC2\x80", {0x1B, 0x65}, "\xE2\x82\xAC"},  // U+0080 is the Windows-1252 euro
      {"\xC2\x93x", {0x22, 0x78}, "\"x"},          // U+0093: the 1252 curly quote
      {"a\xF0\x9F\x98\x80"
       "b",
       {0x61, 0x2D, 0x62},
       "a-b"},  // one placeholder for a pair
      {"\r\n", {0x0D, 0x0A}, "\r\n"},
      {"^{}\\[~]|",
       {0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x2F, 0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B,
        0x40},
       "^{}\\[~]|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto septets = ToGsm(c.text);
    EXPECT_EQ(septets, c.septets);
    EXPECT_EQ(CountGsmSeptets(c.text), c.septets.size());
    EXPECT_EQ(ToUtf8(septets), c.back);
    EXPECT_EQ(UTF8StringRequiresUnicodeEncoding(c.text), std::string(c.back) != c.text);
  }
}

// The byte table: every Windows-1252 byte and the septets it becomes, written
// out from the alphabet, its extension table and the transliteration rules.
TEST(Gsm7, EveryByteMapsAsTheTablesSay) {
  std::map<int, std::vector<uint8_t>> expected;
  // The alphabet itself (Latin-1 bytes of the septets that have one).
  const int alphabet[128] = {
      0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5,
      0xE5, -1,   0x5F, -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,   0xC6, 0xE6,
      0xDF, 0xC9, 0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C,
      0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,
      0x3C, 0x3D, 0x3E, 0x3F, 0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A,
      0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
      0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7, 0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
      0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
      0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0};
  for (int s = 0; s < 128; ++s) {
    if (alphabet[s] >= 0) expected[alphabet[s]] = {static_cast<uint8_t>(s)};
  }
  const std::pair<int, uint8_t> escaped[] = {{'^', 0x14},  {'{', 0x28}, {'}', 0x29},
                                             {'\\', 0x2F}, {'[', 0x3C}, {'~', 0x3D},
                                             {']', 0x3E},  {'|', 0x40}, {0x80, 0x65}};
  for (auto [b, s] : escaped) expected[b] = {0x1B, s};
  const std::pair<std::vector<uint8_t>, std::vector<int>> transliterated[] = {
      {{0x09}, {0xE7}},
      {{0x1B, 0x3D}, {0x98}},
      {{0x1B, 0x40}, {0xA6}},
      {{0x20}, {0xA0}},
      {{0x22}, {0x84, 0x93, 0x94, 0xAB, 0xBB}},
      {{0x27}, {0x60, 0x82, 0x91, 0x92, 0x8B, 0x9B, 0xB4}},
      {{0x2E}, {0x85, 0x95, 0xB7}},
      {{0x30}, {0xBA}},
      {{0x31}, {0xB9}},
      {{0x32}, {0xB2}},
      {{0x33}, {0xB3}},
      {{'A'}, {0xC0, 0xC1, 0xC2, 0xC3}},
      {{'D'}, {0xD0}},
      {{'E'}, {0xC8, 0xCA, 0xCB}},
      {{'I'}, {0xCC, 0xCD, 0xCE, 0xCF}},
      {{'O'}, {0x8C, 0xD2, 0xD3, 0xD4, 0xD5}},
      {{'R'}, {0xAE}},
      {{'S'}, {0x8A}},
      {{'U'}, {0xD9, 0xDA, 0xDB}},
      {{'Y'}, {0x9F, 0xDD}},
      {{'Z'}, {0x8E}},
      {{'a'}, {0xAA, 0xE1, 0xE2, 0xE3}},
      {{'c'}, {0xA2, 0xA9}},
      {{'d'}, {0xF0}},
      {{'e'}, {0xEA, 0xEB}},
      {{'f'}, {0x83}},
      {{'i'}, {0xED, 0xEE, 0xEF}},
      {{'o'}, {0x9C, 0xB0, 0xF3, 0xF4, 0xF5}},
      {{'s'}, {0x9A}},
      {{'t'}, {0x86}},
      {{'u'}, {0xB5, 0xFA, 0xFB}},
      {{'x'}, {0xD7}},
      {{'y'}, {0xFD, 0xFF}},
      {{'z'}, {0x9E}},
  };
  for (const auto& [septets, bytes] : transliterated) {
    for (int b : bytes) {
      ASSERT_FALSE(expected.count(b)) << "byte " << b << " listed twice";
      expected[b] = septets;
    }
  }
  // What is left is '-', and the list of those is given too.
  std::vector<int> dashes = {0x7F, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x87, 0x88, 0x89,
                             0x96, 0x97, 0x99, 0xA8, 0xAC, 0xAD, 0xAF, 0xB1, 0xB6,
                             0xB8, 0xBC, 0xBD, 0xBE, 0xDE, 0xF7, 0xFE};
  for (int b = 0x00; b < 0x20; ++b) {
    if (b != 0x0A && b != 0x0D) dashes.push_back(b);
  }
  for (int b : dashes) {
    ASSERT_FALSE(expected.count(b)) << "byte " << b << " listed twice";
    expected[b] = {0x2D};
  }
  ASSERT_EQ(expected.size(), 256u);

  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::vector<uint8_t> out(4);
    if (b != 0) {  // NUL ends a byte text
      out.resize(Latin1ToGsm(Latin1Byte(b), out));
      EXPECT_EQ(out, expected[b]);
    }
    // A code point up to U+00FF is looked up the same way.
    EXPECT_EQ(ToGsm(b == 0 ? std::string("\xC0\x80") : Utf8Of(b)),
              b == 0 ? std::vector<uint8_t>{0x2D} : expected[b]);
  }
}

TEST(Gsm7, SeptetsToTextCoverEveryValue) {
  const char* greek[] = {"\xCE\x94", nullptr,    "\xCE\xA6", "\xCE\x93", "\xCE\x9B", "\xCE\xA9",
                         "\xCE\xA0", "\xCE\xA8", "\xCE\xA3", "\xCE\x98", "\xCE\x9E"};
  for (int s = 0; s < 128; ++s) {
    if (s == 0x1B) continue;
    SCOPED_TRACE(s);
    std::string latin1;
    GsmToLatin1(std::vector<uint8_t>{static_cast<uint8_t>(s)}, latin1, 10);
    ASSERT_EQ(latin1.size(), 1u);
    bool is_greek = s >= 0x10 && s <= 0x1A && s != 0x11;
    if (is_greek) {
      EXPECT_EQ(latin1, "-");
      EXPECT_EQ(ToUtf8({static_cast<uint8_t>(s)}), greek[s - 0x10]);
    } else {
      // Back through the byte table to the same septet: the tables are inverse.
      std::vector<uint8_t> again(2);
      again.resize(Latin1ToGsm(latin1, again));
      EXPECT_EQ(again, std::vector<uint8_t>{static_cast<uint8_t>(s)});
      EXPECT_EQ(ToUtf8({static_cast<uint8_t>(s)}), Utf8Of(static_cast<uint8_t>(latin1[0])));
    }
  }
  // Undefined extensions (the page break among them), an escape at the end,
  // an escape after an escape, and septets of 0x80 and above.
  EXPECT_EQ(ToUtf8({0x1B, 0x0A, 0x1B, 0x41, 0x41, 0x1B}), "--A-");
  EXPECT_EQ(ToUtf8({0x1B, 0x1B, 0x41}), "-A");
  EXPECT_EQ(ToUtf8({0x80, 0x41, 0xFF, 0x1B, 0x90}), "A-");
  std::string latin1;
  GsmToLatin1(std::vector<uint8_t>{0x1B, 0x65, 0x1B, 0x14, 0x1B}, latin1, 10);
  EXPECT_EQ(latin1, "\x80^-");
}

TEST(Gsm7, OutputBounds) {
  // Utf8ToGsm: the limit and the span both stop before a pair that would not
  // fit; 0 means up to the span.
  EXPECT_EQ(ToGsm("ab[", 3), (std::vector<uint8_t>{0x61, 0x62}));
  EXPECT_EQ(ToGsm("ab[", 4).size(), 4u);
  EXPECT_EQ(ToGsm("ab[c", 0, 3), (std::vector<uint8_t>{0x61, 0x62}));
  EXPECT_EQ(ToGsm("abcdef", 0, 4).size(), 4u);
  EXPECT_EQ(ToGsm("abcdef", 9, 4).size(), 4u);
  EXPECT_EQ(ToGsm("abc", 0, 0).size(), 0u);
  // At most 8192 characters are read.
  EXPECT_EQ(ToGsm(std::string(9000, 'a')).size(), kMaxTextUnits);
  EXPECT_EQ(CountGsmSeptets(std::string(9000, 'a')), kMaxTextUnits);
  EXPECT_EQ(CountGsmSeptets(std::string(8192, '[')), kMaxCountedSeptets - 1);

  // GsmToUtf8 writes whole characters within max_len: Greek 2 bytes, euro 3.
  const std::vector<uint8_t> mixed = {0x41, 0x10, 0x1B, 0x65, 0x42};  // A Delta euro B
  const std::string full =
      "A\xCE\x94\xE2\x82\xAC"
      "B";
  for (size_t max_len = 0; max_len <= full.size() + 1; ++max_len) {
    std::string out = "old";
    size_t n = GsmToUtf8(mixed, out, max_len);
    EXPECT_EQ(n, out.size());
    EXPECT_LE(out.size(), max_len);
    const size_t whole[] = {0, 1, 3, 6, 7};
    size_t expect = 0;
    for (size_t w : whole) {
      if (w <= max_len) expect = w;
    }
    EXPECT_EQ(out, full.substr(0, expect)) << max_len;
  }
  std::string latin1;
  EXPECT_EQ(GsmToLatin1(mixed, latin1, 2), 2u);
  EXPECT_EQ(latin1, "A-");
}

TEST(Gsm7, PackExamples) {
  std::vector<uint8_t> hello = ToGsm("hellohello");
  EXPECT_EQ(PackSeptetsToHex(hello, 0), "E8329BFD4697D9EC37");
  EXPECT_EQ(PackSeptetsToHex(hello, 7), "E8329BFD4697D9EC37");  // only start mod 7 counts
  // After a six-octet header one fill bit comes first.
  EXPECT_EQ(PackSeptetsToHex(hello, 6), "D06536FB8D2EB3D96F");
  EXPECT_EQ(PackSeptetsToHex(hello, 1), "00BACC66BFD16536FB0D");  // six fill bits
  EXPECT_EQ(PackSeptetsToHex(hello, 4), "4097D9EC37BACC66BF01");  // three
  EXPECT_EQ(PackSeptetsToHex({}, 3), "");
  // Bits above the seventh of a septet do not leak into the next one.
  EXPECT_EQ(PackSeptetsToHex(std::vector<uint8_t>{0xC1, 0x80}, 0), "4100");
}

TEST(Gsm7, PackAndUnpackRoundTripAtEveryAlignment) {
  std::vector<uint8_t> all(300);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>((i * 37 + 11) % 128);
  for (size_t start = 0; start < 14; ++start) {
    for (size_t count : {1, 6, 7, 8, 9, 15, 16, 159, 160, 161, 300}) {
      std::vector<uint8_t> septets(all.begin(), all.begin() + count);
      if (septets.back() == 0) septets.back() = 1;
      std::string hex = PackSeptetsToHex(septets, start);
      const size_t fill = (7 - start % 7) % 7;
      EXPECT_EQ(hex.size(), 2 * ((fill + 7 * count + 7) / 8));
      std::vector<uint8_t> back(1000);
      back.resize(UnpackHexSeptets(hex, back, start));
      EXPECT_EQ(back, septets) << "start " << start << " count " << count;
    }
  }
}

TEST(Gsm7, UnpackFillerAndHexRules) {
  struct Case {
    std::string_view hex;
    size_t start;
    std::vector<uint8_t> septets;
  } cases[] = {
      // Seven octets carry eight septets; a last one of 0 is filler.
      {"C1E0F0783C1E00", 0, {0x41, 0x41, 0x43, 0x47, 0x47, 0x47, 0x07}},
      {"C1E0F0783C1E01", 0, {0x41, 0x41, 0x43, 0x47, 0x47, 0x47, 0x47}},
      {"C1E0F0783C1E02", 0, {0x41, 0x41, 0x43, 0x47, 0x47, 0x47, 0x07, 0x01}},
      // Not on a group boundary: a 0 septet is a real '@'.
      {"4100", 0, {0x41, 0x00}},
      {"c1e0", 0, {0x41, 0x41}},  // either case
      {"c1f", 0, {0x41, 0x61}},   // a missing last digit counts 0
      {"zz41", 0, {0x00, 0x02}},  // other characters count 0
      {"83", 6, {0x41}},          // one fill bit dropped
      {"", 0, {}},
      {"41\0"
       "41"sv,
       0,
       {0x41}},  // NUL ends the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> out(100);
    out.resize(UnpackHexSeptets(c.hex, out, c.start));
    EXPECT_EQ(out, c.septets);
  }
  // The output span bounds the septets.
  std::vector<uint8_t> three(3);
  EXPECT_EQ(UnpackHexSeptets("C1E0F0783C1E02", three, 0), 3u);
}

TEST(Gsm7, UnpackToTextIsBounded) {
  std::vector<uint8_t> septets(9000, 0x41);
  septets.back() = 0x42;
  const std::string hex = PackSeptetsToHex(septets, 0);
  std::string out;
  // At most 8192 septets are unpacked.
  EXPECT_EQ(UnpackHexSeptetsToUtf8(hex, out, 0, 100000), kMaxUnpackedSeptets);
  EXPECT_EQ(out, std::string(kMaxUnpackedSeptets, 'A'));
  EXPECT_EQ(UnpackHexSeptetsToUtf8(hex, out, 0, 10), 10u);
  EXPECT_EQ(out, std::string(10, 'A'));
  // A two-byte character that does not fit whole is left out.
  const std::string delta_hex = PackSeptetsToHex(std::vector<uint8_t>{0x41, 0x10}, 0);
  EXPECT_EQ(UnpackHexSeptetsToUtf8(delta_hex, out, 0, 2), 1u);
  EXPECT_EQ(UnpackHexSeptetsToUtf8(delta_hex, out, 0, 3), 3u);
  EXPECT_EQ(UnpackHexSeptetsToLatin1(delta_hex, out, 0, 1), 1u);
  EXPECT_EQ(out, "A");
  EXPECT_EQ(UnpackHexSeptetsToLatin1(PackSeptetsToHex(ToGsm("\xC3\xA9t\xC3\xA9"), 0), out, 0, 99),
            3u);
  EXPECT_EQ(out, "\xE9t\xE9");
}

TEST(Gsm7, GreekLookalikes) {
  struct Case {
    const char* in;
    size_t buffer_size;
    const char* out;
  } cases[] = {
      // Alpha Beta Gamma: Gamma stays, the alphabet has it.
      {"\xCE\x91\xCE\x92\xCE\x93", 100, "AB\xCE\x93"},
      {"\xCE\x9F\xCE\xA7\xCE\xA5 ok", 100, "OXY ok"},
      {"\xCE\xB1 stays", 100, "\xCE\xB1 stays"},  // small alpha is not replaced
      // Nothing replaced: the text is left exactly as it was, odd bytes and all.
      {"a\x80z", 100, "a\x80z"},
      // When rewritten, the buffer size bounds it.
      {"\xCE\x91\xCE\x92\xCE\x95xyz", 4, "ABE"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    ReplaceGreekLookalikes(text, c.buffer_size);
    EXPECT_EQ(text, c.out) << c.in;
  }
  std::string greek = "\xCE\x91\xCE\x92\xCE\x93";
  ReplaceGreekLookalikes(greek, 100);
  EXPECT_FALSE(UTF8StringRequiresUnicodeEncoding(greek));
}

TEST(Gsm7, RequiresUnicodeReportsTheLoss) {
  std::vector<std::string> lines;
  EncodingLog log = [&](std::string_view routine, std::string_view text) {
    lines.push_back(std::string(routine) + ": " + std::string(text));
  };
  EXPECT_FALSE(UTF8StringRequiresUnicodeEncoding("plain [text] \xE2\x82\xAC", log));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(UTF8StringRequiresUnicodeEncoding("\xC3\xA7", log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "UTF8StringRequiresUnicodeEncoding: Translate to/from GSM string results in loss of "
            "data: \xC3\xA7 -> \xC3\x87");
  // Without a log nothing is written, the answer is the same.
  EXPECT_TRUE(UTF8StringRequiresUnicodeEncoding("\xE4\xB8\xAD"));
  EXPECT_TRUE(UTF8StringRequiresUnicodeEncoding("`"));
  EXPECT_FALSE(UTF8StringRequiresUnicodeEncoding(""));
  // More than 8192 characters do not survive the decoding limit.
  EXPECT_TRUE(UTF8StringRequiresUnicodeEncoding(std::string(8193, 'a')));
}

TEST(Gsm7, DataCodingSchemes) {
  struct Case {
    uint8_t dcs;
    bool gsm;
    bool ucs2;
  } cases[] = {
      {0x00, true, false},  {0xF1, true, false},  {0xC0, true, false},  {0xDF, true, false},
      {0x04, false, false}, {0xF4, false, false}, {0x40, false, false}, {0xBF, false, false},
      {0x08, false, true},  {0x0C, false, true},  {0xE8, false, true},  {0xE0, false, true},
      {0x30, true, false},  {0x38, false, true},  {0x3F, false, true},  {0xF0, true, false},
      {0xFB, true, false},  {0xFF, false, false}, {0xEF, false, true},  {0x80, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGsmAlphabetDcs(c.dcs), c.gsm) << int(c.dcs);
    EXPECT_EQ(IsUcs2Dcs(c.dcs), c.ucs2) << int(c.dcs);
  }
}

}  // namespace
}  // namespace gw
