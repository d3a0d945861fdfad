#include "core/template.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

std::string Replaced(std::string text, std::string_view placeholder, std::string_view value,
                     size_t max_size = kNoSizeLimit) {
  ReplaceTag(text, placeholder, value, max_size);
  return text;
}

std::string Html(std::string text, std::string_view placeholder, std::string_view value) {
  ReplaceTagHtml(text, placeholder, value);
  return text;
}

TEST(ReplaceTag, EveryOccurrenceWithoutRegardToCase) {
  EXPECT_EQ(Replaced("to=@@PhoneNumber@@&again=@@phonenumber@@", "@@PhoneNumber@@", "123"),
            "to=123&again=123");
  EXPECT_EQ(Replaced("@@SMSPREFIX@@@@SMS@@", "@@SMS@@", "V"), "@@SMSPREFIX@@V");
  EXPECT_EQ(Replaced("cmd STOP stop", "stop", "x"), "cmd x x");  // not a tag: plain search
  EXPECT_EQ(Replaced("nothing here", "@@Text@@", "x"), "nothing here");
  EXPECT_EQ(Replaced("@@Text@@", "", "x"), "@@Text@@");
}

TEST(ReplaceTag, ResultIsCutToSizeMinusOne) {
  EXPECT_EQ(Replaced("ab@@T@@cd", "@@T@@", "0123456789", 8), "ab01234");
  EXPECT_EQ(Replaced("abcdef", "@@T@@", "x", 4), "abc");
  EXPECT_EQ(Replaced("abc", "@@T@@", "x", 0), "");
}

TEST(ReplaceTag, ValueHoldingItsOwnPlaceholderIsInsertedOnce) {
  // Repeating the replacement until no placeholder is left would never end here.
  EXPECT_EQ(Replaced("x=@@Text@@&y=@@TEXT@@", "@@Text@@", "a@@Text@@b"),
            "x=a@@Text@@b&y=a@@Text@@b");
  std::string text = "@@Text@@";
  ReplaceTagUrlEncoded(text, "@@Text@@", "@@Text@@");
  EXPECT_EQ(text, "@@Text@@");
  text = "@@Name@@";
  ReplaceTagHtml(text, "@@Name@@", "@@Name@@");
  EXPECT_EQ(text, "@@Name@@");
}

TEST(ReplaceTags, OtherPlaceholdersInsideValuesStayAsTheyAre) {
  std::string text = "to=@@PhoneNumber@@&text=@@Text@@&from=@@Sender@@";
  const TagValue tags[] = {
      {"@@Text@@", "call @@PhoneNumber@@ & @@sender@@", TagStyle::kUrlEncoded},
      {"@@PhoneNumber@@", "+4917012345", TagStyle::kUrlEncoded},
      {"@@Sender@@", "@@Text@@", TagStyle::kPlain},
  };
  ReplaceTags(text, tags);
  EXPECT_EQ(text, "to=%2B4917012345&text=call%20@@PhoneNumber@@%20%26%20@@sender@@&from=@@Text@@");
}

TEST(ReplaceTagUrlEncoded, EncodesExactlyTheListedBytes) {
  std::string text = "v=@@V@@";
  ReplaceTagUrlEncoded(text, "@@V@@", "a b&c=d/\xC3\xA9");
  EXPECT_EQ(text, "v=a%20b%26c=d/%C3%A9");
  const std::string encoded_punct = "%&*+,;<>?\\";
  for (int c = 1; c < 256; ++c) {
    const bool expect_encoded =
        c <= 0x23 || c >= 0x80 || encoded_punct.find(static_cast<char>(c)) != std::string::npos;
    const std::string out = UrlEncodeValue(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(out.size() == 3 && out[0] == '%', expect_encoded) << "byte " << c;
  }
  EXPECT_EQ(UrlEncodeValue(std::string("\x7F\x01", 2)), "\x7F%01");
}

TEST(ReplaceTagHtml, EscapesAndFieldWidths) {
  struct Case {
    const char* text;
    const char* value;
    const char* expected;
  } cases[] = {
      {"[@@FullName@@:-6]", "Bob", "[   Bob]"},
      {"[@@FullName@@:6]", "Bob", "[Bob   ]"},
      {"[@@FullName@@:2]", "Bob", "[Bo]"},
      {"[@@FullName@@:0]", "Bob", "[Bob]"},
      {"[@@FullName@@]", "<a>", "[&lt;a&gt;]"},
      {"[@@FullName@@]", "\"Tom & Jerry\"", "[&quot;Tom &amp; Jerry&quot;]"},
      {"[@@FullName@@:2]", "<<<", "[&lt;&lt;]"},  // an escape counts as one character
      {"[@@FullName@@: x]", "Bob", "[Bob: x]"},   // a colon without digits is text
      {"[@@fullname@@ @@FULLNAME@@]", "Bob", "[Bob Bob]"},
      {"[@@Fullname@@]", "Bob", "[@@Fullname@@]"},  // no other mix of cases
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Html(c.text, "@@FullName@@", c.value), c.expected) << c.text;
  }
  const std::string wide = Html("@@N@@:99999999999999999999", "@@N@@", "x");
  EXPECT_EQ(wide.size(), kMaxHtmlFieldWidth);
}

TEST(IsDottedIPv4Address, Table) {
  struct Case {
    const char* text;
    bool dotted;
  } cases[] = {
      {"192.168.1.10 ", true}, {"  10.0.0.1", true},
      {"1..2.3", true},        {"0.1.2.3", false},
      {"1.2.3", false},        {"1.2.3.4.5", false},
      {"256.1.1.1", false},    {"1.2.3.256", false},
      {"host.example", false}, {"", false},
      {"1.2.3.4x", false},     {"1.2.3.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(IsDottedIPv4Address(text), c.dotted) << c.text;
  }
  std::string text = "192.168.1.10 \r\n";
  EXPECT_TRUE(IsDottedIPv4Address(text));
  EXPECT_EQ(text, "192.168.1.10");
}

}  // namespace
}  // namespace gw
