#include "relay/core/relay_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

TEST(RelayText, GsmSeptetsThroughTheSharedConverters) {
  uint8_t septets[8] = {};
  EXPECT_EQ(Utf8ToGsm("{x}", septets), 5u);
  EXPECT_EQ(std::vector<uint8_t>(septets, septets + 5),
            (std::vector<uint8_t>{0x1B, 0x28, 'x', 0x1B, 0x29}));
  EXPECT_EQ(Utf8ToGsm("{x}", septets, 2), 2u);
  EXPECT_EQ(Utf8ToGsm("\xE2\x82\xAC", septets), 2u);
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(PackSeptetsToHexRelay(hello, 0), "E8329BFD06");
  EXPECT_EQ(PackSeptetsToHexRelay(hello, 48).substr(0, 2), "D0");
}

TEST(RelayText, Ucs2ToUtf8SkipsByteOrderMarks) {
  const std::u16string units = {0xFEFF, u'A', 0x00E9, 0x20AC, 0, u'B'};
  EXPECT_EQ(Ucs2ToUtf8Relay(units), "A\xC3\xA9\xE2\x82\xAC");
}

TEST(RelayText, XmlEntities) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"a&amp;b", "a&b"},
           {"&#233;", "\xC3\xA9"},
           {"&#x20AC;", "\xE2\x82\xAC"},
           {"&LT;&Quot;&nbsp;", "<\"\xC2\xA0"},
           {"&unknown; &amp &#12", "&unknown; &amp &#12"},
           {"&", "&"},
           // Beyond U+FFFF: the character whole, as four bytes of UTF-8.
           {"&#x1F600;&#128512;&#x10FFFF;", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
           {"&#9;&#xA;&#13;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;",
            "\t\n\r \xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80"},
           // What no XML document may hold becomes U+FFFD, also a value
           // that would wrap round to a character.
           {"a&#0;b&#x1;&#31;&#xD800;&#xDFFF;&#xFFFE;&#xFFFF;&#x110000;&#x100000000041;"
            "&#4294967361;c",
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c"},
       }) {
    std::string text = c.in;
    DecodeXmlEntities(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
  std::string small = "a<b&c";
  EscapeXmlText(small, 12);
  EXPECT_EQ(small, "a&lt;b-c");
  // What a phone may put into a subject stays well-formed XML: control bytes
  // become blanks, UTF-8 stays, other bytes above 0x7F are read as Latin-1
  // (also the lead byte of a character cut short at the end).
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"Caf\xE9\x01<i>\t\r\n", "Caf&#233; &lt;i&gt;\t\r\n"},
           {"\xC3\xA9\xE2\x82\xAC\x1B\x7F", "\xC3\xA9\xE2\x82\xAC \x7F"},
           {"ab\xC3", "ab&#195;"},
           {"x\xEF\xBF\xBEy\xEF\xBF\xBF", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
       }) {
    std::string text = c.first;
    EscapeXmlText(text, 100);
    EXPECT_EQ(text, c.second) << c.first;
  }
}

TEST(RelayText, CharsetsToUtf8) {
  EXPECT_EQ(CharsetToCodePageRelay("ISO-8859-2"), 1250);
  EXPECT_EQ(CharsetToCodePageRelay("utf-8"), 0);
  EXPECT_EQ(CharsetToCodePageRelay("8859-1"), 1252);

  std::string charset = "iso-8859-1";
  std::string text = "\xE9";
  ConvertCharsetToUtf8(charset, text);
  EXPECT_EQ(text, "\xC3\xA9");

  // "Nihon" in JIS X 0208 between escapes.
  charset = "ISO-2022-JP";
  text = "a\x1B$B\x46\x7C\x4B\x5C\x1B(Bb";
  ConvertCharsetToUtf8(charset, text);
  EXPECT_EQ(charset, "shift-jis");
  EXPECT_EQ(text, "a\xE6\x97\xA5\xE6\x9C\xAC" "b");

  // UCS-2, the high octet first: a byte-order mark, 'A', e acute, the euro.
  charset = "ISO-10646-UCS-2";
  text = std::string("\xFE\xFF\x00\x41\x00\xE9\x20\xAC", 8);
  ConvertCharsetToUtf8(charset, text);
  EXPECT_EQ(text, "A\xC3\xA9\xE2\x82\xAC");

  charset = "x-unknown";
  text = "\xE9";
  ConvertCharsetToUtf8(charset, text);
  EXPECT_EQ(text, "\xE9");
}

TEST(RelayText, DecodeEncodedWords) {
  // The blanks and folds between two encoded words are no part of the text.
  std::string value =
      "=?iso-8859-1?Q?caf=E9?= =?utf-8?B?w6k=?= end =?utf-8?Q?x?=\r\n =?utf-8?Q?y?=";
  DecodeEncodedWords(value);
  EXPECT_EQ(value, "caf\xC3\xA9\xC3\xA9 end xy");
  // A decoded word that looks like an encoded word is not decoded again.
  value = "=?us-ascii?Q?=3D=3Fx=3FQ=3Fy=3F=3D?=";
  DecodeEncodedWords(value);
  EXPECT_EQ(value, "=?x?Q?y?=");
  for (const char* broken : {"=?", "=?a", "=?a?", "=?a?q", "=?a?b?Q", "x=?a?q?_"}) {
    std::string b = broken;
    DecodeEncodedWords(b);  // ends, and reads nothing past the text
  }
}

TEST(RelayText, TemplatesFindTheirCaseForms) {
  struct Case {
    const char* tmpl;
    std::string (*fill)(std::string);
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Hi @@from@@",
       [](std::string t) {
         ReplaceTagRelay(t, "@@FROM@@", "Bo");
         return t;
       },
       "Hi Bo"},
      {"Hi @@From@@",
       [](std::string t) {
         ReplaceTagRelay(t, "@@FROM@@", "Bo");
         return t;
       },
       "Hi @@From@@"},
      {"[@@T@@:10]",
       [](std::string t) {
         ReplaceTagXml(t, "@@T@@", "a<b&c");
         return t;
       },
       "[a&lt;b&amp;c     ]"},
      {"[@@T@@:-10]",
       [](std::string t) {
         ReplaceTagXml(t, "@@T@@", "abcde");
         return t;
       },
       "[     abcde]"},
      {"[@@T@@:10]",
       [](std::string t) {
         ReplaceTagXml(t, "@@T@@", "abcdefghijkl");
         return t;
       },
       "[abcdefghij]"},
      // Values are text, never markup; UTF-8 stays UTF-8, a stray byte is
      // read as Latin-1 and control bytes become blanks.
      {"@@T@@",
       [](std::string t) {
         ReplaceTagXml(t, "@@T@@", "[[[b]]]x&y[[[/b]]]\xE9'");
         return t;
       },
       "[[[b]]]x&amp;y[[[/b]]]&#233;&apos;"},
      {"[@@T@@:3]",
       [](std::string t) {
         ReplaceTagXml(t, "@@T@@", "\xC3\xA9\xE2\x82\xAC\x01\xF0\x9F\x98\x80");
         return t;
       },
       "[\xC3\xA9\xE2\x82\xAC ]"},
      {"@@T@@",
       [](std::string t) {
         ReplaceTagXml(t, "@@T@@", "\xC0\xAF\xED\xA0\x80\xF0\x9F");
         return t;
       },
       "&#192;&#175;&#237;&#160;&#128;&#240;&#159;"},
      {"?q=@@V@@",
       [](std::string t) {
         ReplaceTagUrlEncoded(t, "@@v@@", "a b&c@/:=");
         return t;
       },
       "?q=a%20b%26c@/:="},
      {"@@T@@ @@T@@",
       [](std::string t) {
         ReplaceTagRelay(t, "@@T@@", "@@T@@");
         return t;
       },
       "@@T@@ @@T@@"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fill(c.tmpl), c.want) << c.tmpl;
}

TEST(RelayText, WriteXmlEscaped) {
  EXPECT_EQ(XmlEscapeForFile("a&\"<>'$\tb"), "a&amp;&quot;&lt;&gt;&apos;$$ b");
  EXPECT_EQ(XmlEscapeForFile("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "&#233;&#8364;&#128512;");
  EXPECT_EQ(XmlEscapeForFile("[[[i]]]a<[[[/i]]]"), "<i>a&lt;</i>");

  platform::TempDir dir;
  const std::string path = dir.path() + "/x.xml";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteXmlEscaped(fd, "a&b"), 7u);
  ::close(fd);
}

}  // namespace
}  // namespace gw
