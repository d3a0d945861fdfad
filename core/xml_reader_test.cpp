#include "core/xml_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace gw {
namespace {

constexpr auto npos = std::string_view::npos;

std::vector<std::string> TagNames(std::string_view doc) {
  std::vector<std::string> names;
  std::string name;
  for (size_t pos = ReadNextXmlTag(doc, 0, name); pos != npos;
       pos = ReadNextXmlTag(doc, pos, name)) {
    EXPECT_EQ(doc.substr(pos, std::min(name.size(), size_t{8})), name.substr(0, 8));
    names.push_back(name);
    if (names.size() > 100) break;  // a walk that does not advance
  }
  return names;
}

TEST(ReadNextXmlTag, WalksTagsSkippingCommentsDeclarationsAndCdata) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE wap-provisioningdoc [<!ENTITY a \"<b>\">]>"
      "<!-- a comment with <tags> inside -->"
      "<wap-provisioningdoc>< characteristic\ttype=\"BOOTSTRAP\">"
      "<parm name='NAME' value=x/><>"
      "<![CDATA[<notatag>]]>"
      "</characteristic></wap-provisioningdoc>";
  EXPECT_EQ(TagNames(doc),
            (std::vector<std::string>{"?xml", "wap-provisioningdoc", "characteristic", "parm",
                                      "![CDATA[", "/characteristic", "/wap-provisioningdoc"}));
}

TEST(ReadNextXmlTag, HostileEndsAndLongNames) {
  std::string name = "stale";
  for (const char* doc : {"", "<", "< \t", "<!-- never closed", "text only"}) {
    EXPECT_EQ(ReadNextXmlTag(doc, 0, name), npos) << doc;
    EXPECT_EQ(name, "");
  }
  EXPECT_EQ(ReadNextXmlTag("<a>", 4, name), npos);
  // An unterminated CDATA section is found, but nothing lies behind it.
  EXPECT_EQ(ReadNextXmlTag("<![CDATA[ open", 0, name), 1u);
  EXPECT_EQ(ReadNextXmlTag("<![CDATA[ open", 1, name), npos);
  const std::string long_name(300, 'n');
  EXPECT_EQ(ReadNextXmlTag("<" + long_name + " x='1'>", 0, name), 1u);
  EXPECT_EQ(name, long_name.substr(0, kXmlTagNameMax));
  // A name never runs into the next tag: a walk over a run of '<' moves
  // forward tag by tag instead of rescanning to the far '>' each time.
  EXPECT_EQ(ReadNextXmlTag("<a<b>", 0, name), 1u);
  EXPECT_EQ(name, "a");
  const std::string run = std::string(200000, '<') + "<x>";
  size_t pos = 0, steps = 0;
  while ((pos = ReadNextXmlTag(run, pos, name)) != npos) {
    EXPECT_EQ(name.find('<'), std::string::npos);
    ++steps;
    ++pos;
  }
  EXPECT_LE(steps, 2u);
}

struct Attr {
  bool found;
  std::string name, value;
  bool operator==(const Attr&) const = default;
};

Attr AttributeOf(std::string_view doc, int n) {
  std::string tag;
  size_t pos = ReadNextXmlTag(doc, 0, tag);
  Attr a{false, "stale", "stale"};
  a.found = GetXmlAttributeByIndex(doc, pos == npos ? doc.size() : pos, n, a.name, a.value);
  return a;
}

TEST(GetXmlAttributeByIndex, Table) {
  struct Case {
    const char* doc;
    int n;
    Attr expected;
  } cases[] = {
      {"<parm name=\"PORT\" value='9201'/>", 1, {true, "name", "PORT"}},
      {"<parm name=\"PORT\" value='9201'/>", 2, {true, "value", "9201"}},
      {"<parm name=\"PORT\" value='9201'/>", 3, {false, "", ""}},
      {"<parm name=\"PORT\" value='9201'/>", 0, {false, "", ""}},
      {"<a href=http://x/y>", 1, {true, "href", "http:"}},  // unquoted stops at '/'
      {"<a v=\"a/b > c \">", 1, {true, "v", "a/b > c"}},    // quoted runs to its quote
      {"<a x y=\"1\">", 1, {true, "x y", "1"}},
      {"<a checked>", 1, {true, "checked", ""}},
      {"<a checked>", 2, {false, "", ""}},
      {"<a =\"v\">", 1, {false, "", "v"}},
      {"<a v=  \"spaced\">", 1, {true, "v", "spaced"}},
      {"<a v=\"never closed", 1, {true, "v", "never closed"}},
      {"</a>", 1, {false, "", ""}},
      {"<![CDATA[ x=1 ]]>", 1, {false, "", ""}},
      {"<a", 1, {false, "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeOf(c.doc, c.n), c.expected) << c.doc << " #" << c.n;
  }
}

TEST(GetXmlAttributeByIndex, LongNamesAndValuesAreCut) {
  const std::string long_value(10000, 'v');
  const std::string doc = "<a " + std::string(9000, 'k') + "=\"" + long_value + "  \">";
  Attr a = AttributeOf(doc, 1);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.name.size(), kXmlAttributeMax);
  EXPECT_EQ(a.value, long_value.substr(0, kXmlAttributeMax));
  std::string name, value;
  EXPECT_FALSE(GetXmlAttributeByIndex("<a>", 99, 1, name, value));
}

}  // namespace
}  // namespace gw
