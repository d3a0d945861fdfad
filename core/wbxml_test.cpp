// The compiler frame: text encoding, attribute values, dates and the scanner,
// driven through a small compiler of a made-up document type.
#include "core/wbxml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/codepage.h"

namespace gw {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof(buf), out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

// Hex of a text's octets, for expected inline strings.
std::string HexOf(std::string_view text) {
  return Hex(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string Encode(std::string text, WbxmlTextMode mode, bool utf8 = true,
                   const WbxmlStringTable& table = {}, int code_page = kCodePageWindows1252) {
  std::vector<uint8_t> out;
  XmlTextToWbxml(table, std::move(text), out, mode, code_page, utf8);
  return Hex(out);
}

TEST(XmlTextToWbxml, ReferencesAndInlineStrings) {
  constexpr auto kContent = WbxmlTextMode::kContent;
  constexpr auto kAttribute = WbxmlTextMode::kAttribute;
  struct Case {
    const char* text;
    WbxmlTextMode mode;
    std::string expected;
  };
  const Case cases[] = {
      {"", kContent, ""},
      // Named entities: ENTITY in content, the character itself in attributes.
      {"A &amp; B", kContent, "03 41 20 00 02 26 03 20 42 00"},
      {"A &amp; B", kAttribute, "03 41 20 26 20 42 00"},
      {"&LT;&quot;", kContent, "02 3C 02 22"},
      {"&amp;#65;", kAttribute, "03 26 23 36 35 3B 00"},  // decoded once only
      {"&nbsp;", kAttribute, "03 C2 A0 00"},              // U+00A0 as UTF-8
      {"&nbsp;", kContent, "02 81 20"},
      {"&foo;", kContent, "03 " + HexOf("&foo;") + " 00"},
      // Numeric references: 16 bits, 0 and no digits give '-'.
      {"&#65;&#x42;", kContent, "03 41 42 00"},
      {"&#0;&#;x", kContent, "03 2D 2D 78 00"},
      {"&#233;&#x20AC;", kContent, "03 C3 A9 E2 82 AC 00"},
      {"&#65601;", kContent, "03 41 00"},  // 65601 mod 65536
      // Variables: "$$" is one '$'; the forms and the escaping suffixes.
      {"$$5", kContent, "03 24 35 00"},
      {"a$5", kContent, "03 61 00 42 35 00"},
      {"$(user:e)x", kContent, "40 75 73 65 72 00 03 78 00"},
      {"$(v:unesc)", kAttribute, "41 76 00"},
      {"$v:noesc.", kContent, "42 76 00 03 2E 00"},
      {"$v:zz", kContent, "42 76 00 03 7A 7A 00"},
      {"$(v", kContent, "42 76 00"},
      {"&#36;x &#X24;y", kContent, "42 78 00 03 20 00 42 79 00"},
      {"$ $()", kContent, "03 20 29 00"},  // empty names vanish
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.text, c.mode), c.expected) << c.text;
  }
}

TEST(XmlTextToWbxml, StringTableReferences) {
  WbxmlStringTable table;
  ASSERT_EQ(table.Add("first"), 0u);
  ASSERT_EQ(table.Add("MAXPTIME"), 6u);
  ASSERT_EQ(table.Add("abc"), 15u);
  // The rest of a text that equals an entry becomes STR_T; the case counts.
  EXPECT_EQ(Encode("xabc", WbxmlTextMode::kContent, true, table), "03 78 00 83 0F");
  EXPECT_EQ(Encode("abc", WbxmlTextMode::kAttribute, true, table), "83 0F");
  EXPECT_EQ(Encode("ABC", WbxmlTextMode::kContent, true, table), "03 41 42 43 00");
  // MAXPTIME is never replaced in an attribute value, only in content.
  EXPECT_EQ(Encode("MAXPTIME", WbxmlTextMode::kAttribute, true, table),
            "03 " + HexOf("MAXPTIME") + " 00");
  EXPECT_EQ(Encode("MAXPTIME", WbxmlTextMode::kContent, true, table), "83 06");
  // Variable names match entries without regard to case.
  EXPECT_EQ(Encode("$(FIRST:u)", WbxmlTextMode::kContent, true, table), "81 00");
  EXPECT_EQ(Encode("$ABC", WbxmlTextMode::kContent, true, table), "82 0F");
}

TEST(XmlTextToWbxml, DocumentEncodings) {
  // A UTF-8 lead octet takes its sequence as it stands, cut at the end.
  EXPECT_EQ(Encode("\xC3\xA9", WbxmlTextMode::kContent), "03 C3 A9 00");
  EXPECT_EQ(Encode("\xE9xyz", WbxmlTextMode::kContent), "03 E9 78 79 7A 00");
  EXPECT_EQ(Encode("a\xF0", WbxmlTextMode::kContent), "03 61 F0 00");
  // Other documents are read in their code page.
  EXPECT_EQ(Encode("\xE9\x80", WbxmlTextMode::kContent, false), "03 C3 A9 E2 82 AC 00");
  EXPECT_EQ(Encode("\xE9", WbxmlTextMode::kContent, false, {}, 1251), "03 D0 B9 00");
  if (IsCodePageSupported(932)) {
    // A double-byte character of Shift-JIS: U+3042.
    EXPECT_EQ(Encode("\x82\xA0"
                     "a",
                     WbxmlTextMode::kContent, false, {}, 932),
              "03 E3 81 82 61 00");
  }
}

TEST(WbxmlStringTable, IsBoundedAndRefusesNul) {
  WbxmlStringTable table;
  const std::string big(kWbxmlStringTableSize - 1, 'x');
  EXPECT_FALSE(table.Add(std::string("a\0b", 3)));
  ASSERT_EQ(table.Add(big), 0u);
  EXPECT_FALSE(table.Add(""));  // the NUL no longer fits
  EXPECT_EQ(table.bytes().size(), kWbxmlStringTableSize);
  EXPECT_EQ(table.Find(big), 0u);
}

TEST(ReadAttributeValue, QuotedAndUnquoted) {
  struct Case {
    std::string text;  // starts at the '='
    std::string value;
    size_t end;  // position after the value
  };
  const Case cases[] = {
      {"=  \"a b\" next", "a b", 8},
      {"='say \"hi\"'>", "say \"hi\"", 11},
      {"=\"open", "open", 6},
      // Blanks do not end an unquoted value; '/', '>' and quotes do.
      {"=BEARER VALUE=GPRS/>", "BEARER VALUE=GPRS", 18},
      {"=x>", "x", 2},
      {"=", "", 1},
  };
  for (const auto& c : cases) {
    std::string value = "old";
    EXPECT_EQ(ReadAttributeValue(c.text, 0, value), c.end) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  std::string value;
  EXPECT_EQ(ReadAttributeValue("=\"abcdef\"", 0, value, 3), 9u);
  EXPECT_EQ(value, "abc");
}

TEST(PackDigitsBcd, Dates) {
  struct Case {
    const char* value;
    std::vector<uint8_t> packed;
  };
  const Case cases[] = {
      {"2002-04-16T12:00:00Z", {0x20, 0x02, 0x04, 0x16, 0x12}},
      {"2002-04-16T00:00:00Z", {0x20, 0x02, 0x04, 0x16}},
      {"0000", {0x00}},
      {"123", {0x12, 0x30}},
      {"no digits", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PackDigitsBcd(c.value), c.packed) << c.value;

  std::vector<uint8_t> out;
  AppendWbxmlDate(out, 0x0A, "none");
  EXPECT_TRUE(out.empty());
  AppendWbxmlDate(out, 0x0A, "2002-04-16T12:00:00Z");
  EXPECT_EQ(Hex(out), "0A C3 05 20 02 04 16 12");
}

// A made-up document type: root "doc", elements doc 0x05, a 0x06, b 0x07 and
// m 0x08 on tag page 1; attribute "x" is a string, "d" a date, "n" a token
// without value.
constexpr WbxmlTagEntry kTestTags[] = {{"doc", 0x05}, {"a", 0x06}, {"b", 0x07}, {"m", 0x08, 1}};

class TestCompiler : public WbxmlCompiler {
 public:
  TestCompiler()
      : WbxmlCompiler({.name = "TestCompile",
                       .roots = {"<doc"},
                       .closings = {"doc"},
                       .version = 0x02,
                       .public_id = 0x01,
                       .tags = kTestTags,
                       .attributes = {"x", "d", "n"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (index == 2) {
      area.push_back(0x07);
    } else if (!value) {
      return;
    } else if (index == 0) {
      area.push_back(0x05);
      AppendAttributeString(area, *value);
    } else {
      AppendWbxmlDate(area, 0x06, *value);
    }
  }
};

// The body after the four header octets (version, id, charset, empty table).
std::string Body(std::string_view document, bool utf8 = true) {
  TestCompiler compiler;
  std::vector<uint8_t> out;
  const size_t length = CompileWbxmlDocument(compiler, document, utf8, out);
  EXPECT_EQ(length, out.size());
  if (out.size() < 4) return "no document";
  EXPECT_EQ(Hex({out.begin(), out.begin() + 4}), "02 01 6A 00");
  return Hex({out.begin() + 4, out.end()});
}

TEST(WbxmlFrame, RootIsSearchedInExactCase) {
  TestCompiler compiler;
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_EQ(CompileWbxmlDocument(compiler, "<DOC></DOC>", true, out), 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(CompileWbxmlDocument(compiler, "<a/>", true, out), 0u);
  // A NUL ends the document.
  EXPECT_EQ(CompileWbxmlDocument(compiler, std::string_view("<a/>\0<doc/>", 11), true, out), 0u);
}

TEST(WbxmlFrame, Structure) {
  struct Case {
    const char* document;
    std::string body;
  };
  const Case cases[] = {
      // Everything before the root is left out; an empty element has no
      // content flag and no END, an element with open and close tags has both.
      {"<?xml version=\"1.0\"?><!DOCTYPE doc><doc><a/><a></a></doc>", "45 06 46 01 01"},
      // Attributes in document order; unknown ones (quoted '>' included) vanish.
      {"<doc y=\"1>2\" x='v' q d=\"2002-04-16\"/>", "85 05 03 76 00 06 C3 04 20 02 04 16 01"},
      // A known attribute without a value, and prefix matching of names.
      {"<doc n x2=\"v\" xylo></doc>", "C5 07 01 01"},
      // An unquoted value runs over blanks up to '/'.
      {"<doc x=a b/>", "85 05 03 61 20 62 00 01"},
      // Unknown elements vanish but their content stays.
      {"<doc><u k=\"v\">t</u></doc>", "45 03 74 00 01"},
      // The closing root ends the scan.
      {"<doc></doc><a>after</a>", "45 01"},
      // Mismatched close: one END per element closed.
      {"<doc><a><b></a>t</doc>", "45 46 47 01 01 03 74 00 01"},
      // A closing tag of no open element closes all and ends the scan, with
      // no END beyond the elements open.
      {"<doc><a></b>t", "45 46 01 01"},
      {"<doc/></a><a/>", "05"},
      // Elements left open are closed at the end.
      {"<doc><a>text", "45 46 03 74 65 78 74 00 01 01"},
      // Comments and declarations with nested brackets; CDATA with brackets
      // and entities.
      {"<doc><!-- <a> --><!DOCTYPE x [<!ELEMENT y>]>t</doc>", "45 03 74 00 01"},
      {"<doc><![CDATA[a[b]c &amp;]]>\n</doc>", "45 03 61 5B 62 5D 63 20 00 02 26 01"},
      // Whitespace: runs with control bytes collapse to one blank; blanks
      // after opening tags vanish; after a closing tag they stay before text.
      {"<doc>  a\r\n\t b  </doc>", "45 03 61 20 62 20 20 00 01"},
      {"<doc><a>x</a> y <a/>\n</doc>", "45 46 03 78 00 01 03 20 79 20 00 06 01"},
      {"<doc><a>x</a>  \n <a/></doc>", "45 46 03 78 00 01 06 01"},
      // Tag code pages: a switch before a token of another page, and back to
      // page 0 after the END of a closing tag.
      {"<doc><m>v</m><a/></doc>", "45 00 01 48 03 76 00 01 00 00 06 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.document), c.body) << c.document;
}

TEST(WbxmlFrame, LogsIncompleteTags) {
  testing::internal::CaptureStderr();
  Body("<doc><a><b></a><a>");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("TestCompile: Closing incomplete tag -- b (did not expect a)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TestCompile: Closing incomplete tag -- a\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TestCompile: Closing incomplete tag -- doc\n"), std::string::npos) << log;
}

TEST(WbxmlFrame, DeclaredEncoding) {
  const std::string text =
      "<doc>\xE9"
      "ab</doc>";
  EXPECT_EQ(Body("<?xml version=\"1.0\" encoding=\"iso-8859-7\"?>" + text, false),
            "45 03 CE B9 61 62 00 01");
  EXPECT_EQ(Body("<?xml version='1.0' encoding='ISO-8859-7'?>" + text, false),
            "45 03 CE B9 61 62 00 01");
  // No declaration, or an unknown name: Windows-1252.
  EXPECT_EQ(Body(text, false), "45 03 C3 A9 61 62 00 01");
  EXPECT_EQ(Body("<?xml encoding = nonsense ?>" + text, false), "45 03 C3 A9 61 62 00 01");
  // The caller's flag or a UTF-8 declaration: octets copied as they stand.
  EXPECT_EQ(Body("<?xml version=\"1.0\" encoding=\"iso-8859-7\"?>" + text, true),
            "45 03 E9 61 62 00 01");
  EXPECT_EQ(Body("<?xml version=\"1.0\" encoding=\"utf-8\"?><doc>\xC3\xA9</doc>", false),
            "45 03 C3 A9 00 01");
}

TEST(WbxmlFrame, LongTextIsSplitIntoRuns) {
  const std::string text(kWbxmlMaxTextRun + 10, 'a');
  const std::string body = Body("<doc>" + text + "</doc>");
  // Two inline strings: 8191 characters, then 10.
  const std::string first = "03 " + HexOf(std::string(kWbxmlMaxTextRun, 'a')) + " 00";
  const std::string second = "03 " + HexOf(std::string(10, 'a')) + " 00";
  EXPECT_EQ(body, "45 " + first + " " + second + " 01");
}

TEST(WbxmlFrame, WorkingAreasAreBounded) {
  // Far more open elements than the stack holds: the scan stops at the
  // limit and every open element gets its END.
  std::string deep = "<doc>";
  for (int i = 0; i < 3 * static_cast<int>(kWbxmlMaxOpenElements); ++i) deep += "<a>";
  TestCompiler compiler;
  std::vector<uint8_t> out;
  testing::internal::CaptureStderr();
  CompileWbxmlDocument(compiler, deep, true, out);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.size(), 4 + 2 * kWbxmlMaxOpenElements);
  EXPECT_EQ(out[4 + kWbxmlMaxOpenElements], kWbxmlEnd);
  EXPECT_EQ(out.back(), kWbxmlEnd);

  // Attributes beyond the attribute area are dropped whole.
  std::string wide = "<doc";
  const std::string value(1000, 'v');
  for (int i = 0; i < 40; ++i) wide += " x=\"" + value + "\"";
  wide += "/>";
  testing::internal::CaptureStderr();
  CompileWbxmlDocument(compiler, wide, true, out);
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t attribute = 1 + 1 + value.size() + 1;  // 0x05 STR_I value 00
  const size_t kept = kWbxmlAttributeAreaSize / attribute;
  EXPECT_EQ(out.size(), 4 + 1 + kept * attribute + 1);
  EXPECT_EQ(out.back(), kWbxmlEnd);
  EXPECT_NE(log.find("TestCompile: Attributes too long"), std::string::npos);

  // One attribute value keeps at most 8192 characters.
  const std::string huge(3 * kWbxmlMaxAttributeValue, 'h');
  CompileWbxmlDocument(compiler, "<doc x=\"" + huge + "\"/>", true, out);
  EXPECT_EQ(out.size(), 4 + 1 + 1 + 1 + kWbxmlMaxAttributeValue + 1 + 1);
}

TEST(WbxmlTags, LookupIgnoresCase) {
  const WbxmlTagEntry* tag = FindWbxmlTag(kSyncMlTags, "metinf");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->token, 0x0E);
  EXPECT_EQ(tag->page, 1);
  EXPECT_EQ(FindWbxmlTag(kDrmRightsTags, "DS:KEYVALUE")->token, 0x0C);
  EXPECT_EQ(FindWbxmlTag(kOmaProvisioningTags, "wap-provisioning")->token, 0x05);
  EXPECT_EQ(FindWbxmlTag(kSiTags, "si2"), nullptr);
  EXPECT_EQ(FindWbxmlTag(kSyncMlTags, ""), nullptr);
}

}  // namespace
}  // namespace gw
