#include "core/strings.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

constexpr auto npos = std::string_view::npos;

TEST(IsTrueSetting, Table) {
  for (const char* yes : {"yes", "Yes", "Y", "1", "10", "true", "TRUE", "True", "ON", "on"}) {
    EXPECT_TRUE(IsTrueSetting(yes)) << yes;
  }
  for (const char* no : {"no", "0", "off", "", " yes", "TRUE ", "truex", "O", "onn"}) {
    EXPECT_FALSE(IsTrueSetting(no)) << '"' << no << '"';
  }
}

TEST(SplitHostPort, PortOnlyChangesWithAColon) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"smsc.example.net", "smsc.example.net", 1234},
      {"smsc.example.net:8080", "smsc.example.net", 8080},
      {"10.0.0.1:", "10.0.0.1", 0},
      {"host:abc", "host", 0},
      {"host:99999999999999", "host", 2147483647},
      {"", "", 1234},
  };
  for (const auto& c : cases) {
    std::string host = "stale";
    int port = 1234;
    SplitHostPort(c.text, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(GetUrlHost, Table) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://Host.example:8080/path?q=1", "Host.example:8080"},
      {"HTTPS://secure.example/x", "secure.example"},
      {"http://https://odd/x", "odd"},
      {"plain.example\\share/x", "plain.example"},
      {"http://", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUrlHost(c.url), c.host) << c.url;
}

TEST(Whitespace, SkipTrimAndCut) {
  EXPECT_EQ(SkipSpaces("  \tx"), "\tx");
  EXPECT_EQ(SkipWhitespace(" \t\r\n\x01x y"), "x y");
  EXPECT_EQ(SkipWhitespace("   "), "");
  std::string s = "value \t\r\n";
  TrimTrailingWhitespace(s);
  EXPECT_EQ(s, "value");
  EXPECT_EQ(TrimTrailingWhitespace(std::string_view("\x01\x02")), "");
  std::string words = "first second";
  EXPECT_EQ(CutAtSpace(words), 5u);
  EXPECT_EQ(words, "first");
  EXPECT_EQ(CutAtSpace(words), std::string::npos);
}

TEST(FindText, WithoutRegardToCase) {
  EXPECT_EQ(FindTextNoCase("Content-Type: text", "content-TYPE"), 0u);
  EXPECT_EQ(FindTextNoCase("abcABC", "Bc"), 1u);
  EXPECT_EQ(FindTextNoCase("abc", "abcd"), npos);
  EXPECT_EQ(FindTextNoCase("", "a"), npos);
  // Candidates of both cases, false starts, the last possible position.
  EXPECT_EQ(FindTextNoCase("GET /send?tO=1&To=2&to=3", "to="), 10u);
  EXPECT_EQ(FindTextNoCase("tTtTtext", "TEXT"), 4u);
  EXPECT_EQ(FindTextNoCase("xx-1=", "-1="), 2u);
  EXPECT_EQ(FindTextNoCase("abcab", "AB"), 0u);
  EXPECT_EQ(FindTextNoCase("xxxAb", "ab"), 3u);
  EXPECT_EQ(FindTextNoCase("xxxA", "ab"), npos);
  EXPECT_EQ(FindTextEndNoCase("xxBOUNDARY=yy", "boundary="), 11u);
  EXPECT_EQ(FindTextEndNoCase("ab", "b"), 2u);
  EXPECT_EQ(FindTextEndNoCase("ab", "c"), npos);
}

TEST(FindTemplateTag, TagsAreTakenInPairs) {
  struct Case {
    const char* text;
    const char* needle;
    size_t pos;
  } cases[] = {
      {"@@SMSPREFIX@@ then @@SMS@@", "@@SMS@@", 19},
      {"x=@@sms@@", "@@SMS@@", 2},
      {"@@A@@B@@", "@@B@@", npos},  // "@@B@@" straddles two tags
      {"@@@X@@", "@@X@@", 1},       // the last pair of a run opens the tag
      {"@@unterminated", "@@X@@", npos},
      {"reply STOP now", "stop", 6},  // not a tag: a plain search without case
      {"abc", "", npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindTemplateTag(c.text, c.needle), c.pos) << c.text << " / " << c.needle;
  }
}

TEST(Hex, DigitsBothWays) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]);
  for (char c : std::string("gG /:@`\x80")) EXPECT_EQ(HexDigitValue(c), 0) << c;
  EXPECT_EQ(NibbleToHex(0), '0');
  EXPECT_EQ(NibbleToHex(9), '9');
  EXPECT_EQ(NibbleToHex(10), 'A');
  EXPECT_EQ(NibbleToHex(15), 'F');
  EXPECT_EQ(NibbleToHex(16), '0');
  EXPECT_EQ(NibbleToHex(0x10F), 'F');  // only the low byte counts
}

TEST(ParseDuration, FirstNumberAndUnitOnly) {
  struct Case {
    const char* text;
    bool ok;
    int days, hours, minutes;
  } cases[] = {
      {"2h", true, 0, 2, 0},  {"  30m", true, 0, 0, 30},
      {"7D", true, 7, 0, 0},  {"1d12h", true, 1, 0, 0},
      {"0d", false, 0, 0, 0}, {"5", false, 0, 0, 0},
      {"5s", false, 0, 0, 0}, {"h", false, 0, 0, 0},
      {"", false, 0, 0, 0},   {"99999999999h", true, 0, 2147483647, 0},
  };
  for (const auto& c : cases) {
    int d = -1, h = -1, m = -1;
    EXPECT_EQ(ParseDuration(c.text, d, h, m), c.ok) << c.text;
    EXPECT_EQ(d, c.days) << c.text;
    EXPECT_EQ(h, c.hours) << c.text;
    EXPECT_EQ(m, c.minutes) << c.text;
  }
}

TEST(StringPrintf, ShortAndLong) {
  EXPECT_EQ(StringPrintf("Error %lu from socket bind", 98ul), "Error 98 from socket bind");
  const std::string long_text(1000, 'z');
  EXPECT_EQ(StringPrintf("<%s>", long_text.c_str()), "<" + long_text + ">");
}

TEST(AppendXmlEscaped, TextStaysWellFormedUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
      {"x\x01\ty\r\n", "xy"},
      {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 stays
      {"Caf\xE9", "Caf&#233;"},                                  // Latin-1
      {"ab\xC3", "ab&#195;"},                                    // cut short
      {"\xED\xA0\x80", "&#237;&#160;&#128;"},                    // a surrogate
  };
  for (const auto& c : cases) {
    std::string out = "=";
    AppendXmlEscaped(out, c.in);
    EXPECT_EQ(out, "=" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace gw
