// Client provisioning documents compiled to octets worked out by hand from
// the public token definitions, under each of the three settings.
#include "core/provisioning_compiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace gw {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof(buf), out.empty() ? "%02X" : " %02X", static_cast<uint8_t>(c));
    out += buf;
  }
  return out;
}

std::string CompileToHex(std::string_view document, const OmaProvisioningOptions& options) {
  std::vector<uint8_t> out;
  const size_t length = OTAOMACompile(document, out, false, options);
  EXPECT_EQ(length, out.size());
  return Hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// An inline string: STR_I, the text, 00.
std::string Str(std::string_view text) {
  return "03 " + Hex(text) + " 00";
}

std::string Doc(std::string_view body) {
  return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc>" + std::string(body) +
         "</wap-provisioningdoc>";
}

// The header with an empty string table and the root with content.
constexpr char kHead[] = "03 0B 6A 00 45 ";

constexpr OmaProvisioningOptions kDefaults{};
constexpr OmaProvisioningOptions kNoPageSwitch{.disable_code_page_switch = true};
constexpr OmaProvisioningOptions kVersion12{.version_1_2 = true};
constexpr OmaProvisioningOptions kNoStringTable{.use_string_table = false};

struct Case {
  const char* name;
  std::string document;
  OmaProvisioningOptions options;
  std::string expected;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(CompileToHex(c.document, c.options), c.expected) << c.name;
}

TEST(OTAOMACompile, VersionAndRoot) {
  ExpectCases({
      {"version 1.0", "<wap-provisioningdoc version=\"1.0\"></wap-provisioningdoc>", kDefaults,
       "03 0B 6A 00 C5 46 01 01"},
      {"the shorter root name, version without a value", "<wap-provisioning version/>", kDefaults,
       "03 0B 6A 00 85 45 01"},
      {"another version is a string", "<wap-provisioningdoc Version='1.1'/>", kDefaults,
       "03 0B 6A 00 85 45 " + Str("1.1") + " 01"},
      {"nothing after the closing root",
       Doc("<characteristic type=\"NAPDEF\"/>") + "<characteristic type=\"ACCESS\"/>", kDefaults,
       std::string(kHead) + "86 55 01 01"},
  });
}

TEST(OTAOMACompile, AttributePages) {
  const std::string application =
      Doc("<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"OBEX\"/>"
          "<parm name=\"NAP-ADDRESS\" value=\"APN\"/></characteristic>");
  const std::string ipv4 =
      Doc("<characteristic type=\"APPADDR\"><parm name=\"ADDR\" value=\"IPV4\"/></characteristic>"
          "<characteristic type=\"NAPDEF\"><parm name=\"NAP-ADDRTYPE\" value=\"ipv4\"/>"
          "</characteristic>");
  ExpectCases({
      {"page 1 is switched to once and lasts across elements", application, kDefaults,
       std::string(kHead) + "C6 00 01 55 01 87 36 06 8E 01 87 00 00 08 06 89 01 01 01"},
      {"without page switches, page-1 attributes are strings", application, kNoPageSwitch,
       std::string(kHead) + "C6 50 " + Str("APPLICATION") + " 01 87 05 " + Str("APPID") + " 06 " +
           Str("OBEX") + " 01 87 08 06 89 01 01 01"},
      {"IPV4 has a token on page 0 only", ipv4, kDefaults,
       std::string(kHead) + "C6 00 01 56 01 87 34 00 00 06 " + Str("IPV4") +
           " 01 01 C6 55 01 87 09 06 85 01 01 01"},
      {"tokens of both pages cause no switch",
       Doc("<characteristic type=\"RESOURCE\"><parm name=\"PORTNBR\" value=\"ALPHA\"/>"
           "<parm name=\"URI\"/></characteristic><characteristic type=\"PORT\"/>"
           "<characteristic type=\"CLIENTIDENTITY\"/>"),
       kDefaults,
       std::string(kHead) + "C6 00 01 59 01 87 23 06 88 01 87 3A 01 01 86 53 01 86 58 01 01"},
      {"generic forms are page 0",
       Doc("<characteristic type=\"APPAUTH\"><parm name=\"X-CUSTOM\" value=\"7\"/>"
           "</characteristic><characteristic type=\"Mine\"/>"),
       kDefaults,
       std::string(kHead) + "C6 00 01 57 01 87 00 00 05 " + Str("X-CUSTOM") + " 06 " + Str("7") +
           " 01 01 86 50 " + Str("Mine") + " 01 01"},
  });
}

TEST(OTAOMACompile, Version12Tokens) {
  const auto body = [](std::string_view version) {
    return "<wap-provisioningdoc version=\"" + std::string(version) +
           "\"><characteristic type=\"BEARERINFO\"><parm name=\"DNS-ADDRTYPE\" value=\"PPP\"/>"
           "</characteristic><characteristic type=\"WLAN\"/></wap-provisioningdoc>";
  };
  const std::string strings = "C6 50 " + Str("BEARERINFO") + " 01 87 05 " + Str("DNS-ADDRTYPE") +
                              " 06 " + Str("PPP") + " 01 01 86 50 " + Str("WLAN") + " 01 01";
  const std::string tokens = "C6 5C 01 87 61 06 8F 01 01 86 50 BC 01 01";
  ExpectCases({
      {"version 1.0", body("1.0"), kDefaults, "03 0B 6A 00 C5 46 01 " + strings},
      {"version 1.0 with the setting", body("1.0"), kVersion12, "03 0B 6A 00 C5 46 01 " + tokens},
      {"version 1.2", body("1.2"), kDefaults, "03 0B 6A 00 C5 45 " + Str("1.2") + " 01 " + tokens},
      {"version 1.9.1", body("1.9.1"), kDefaults,
       "03 0B 6A 00 C5 45 " + Str("1.9.1") + " 01 " + tokens},
      {"version 1.10 is not 1.2", body("1.10"), kDefaults,
       "03 0B 6A 00 C5 45 " + Str("1.10") + " 01 " + strings},
      {"page-1 and 1.2 tokens", Doc("<parm name=\"TO-APPREF\"/>"), kVersion12,
       std::string(kHead) + "87 00 01 3D 01 01"},
      {"1.2 names without 1.2 are strings", Doc("<parm name=\"APPREF\"/>"), kDefaults,
       std::string(kHead) + "87 05 " + Str("APPREF") + " 01 01"},
  });
}

// A string table: its length, the entries, then the root with content.
std::string Table(std::initializer_list<std::string_view> entries) {
  std::string bytes;
  for (auto e : entries) bytes.append(e).push_back('\0');
  char length[4];
  std::snprintf(length, sizeof(length), "%02X", static_cast<unsigned>(bytes.size()));
  return std::string("03 0B 6A ") + length + " " + Hex(bytes) + " 45 ";
}

TEST(OTAOMACompile, StringTable) {
  const std::string twice =
      Doc("<characteristic type=\"PXLOGICAL\"><parm name=\"PXADDR\" value=\"10.1.2.3\"/>"
          "</characteristic><characteristic type=\"PXPHYSICAL\">"
          "<parm name=\"PXADDR\" value=\"10.1.2.3\"/></characteristic>");
  const std::string inline_twice = "C6 51 01 87 20 06 " + Str("10.1.2.3") +
                                   " 01 01 C6 52 01 87 20 06 " + Str("10.1.2.3") + " 01 01 01";
  std::string apostrophes = twice;
  for (size_t at; (at = apostrophes.find("\"10.1.2.3\"")) != std::string::npos;) {
    apostrophes.replace(at, 10, "'10.1.2.3'");
  }
  ExpectCases({
      {"a value that occurs twice", twice, kDefaults,
       Table({"10.1.2.3"}) + "C6 51 01 87 20 06 83 00 01 01 C6 52 01 87 20 06 83 00 01 01 01"},
      {"values in apostrophes are never tabled", apostrophes, kDefaults,
       "03 0B 6A 00 45 " + inline_twice},
      {"no string table by setting", twice, kNoStringTable, "03 0B 6A 00 45 " + inline_twice},
      {"order of second occurrences, every occurrence referenced; short, '&' and '$' values "
       "stay inline",
       Doc("<parm name=\"AAA-1\" value=\"ab\" value=\"a&amp;b\"/><parm value=\"BBB\"/>"
           "<parm value=\"ab\" value=\"a&amp;b\" value=\"x$y\" value=\"x$y\"/>"
           "<parm value=\"BBB\" name=\"AAA-1\"/>"),
       kDefaults,
       Table({"BBB", "AAA-1"}) + "87 05 83 04 06 " + Str("ab") + " 06 " + Str("a&b") +
           " 01 87 06 83 00 01 87 06 " + Str("ab") + " 06 " + Str("a&b") + " 06 " + Str("x") +
           " 42 79 00 06 " + Str("x") + " 42 79 00 01 87 06 83 00 05 83 04 01 01"},
      {"values are excluded by the tokens of their own attribute",
       Doc("<parm name=\"PROXY-ID\" name=\"PROXY-ID\" value=\"PROXY-ID\" value=\"PROXY-ID\"/>"),
       kDefaults, Table({"PROXY-ID"}) + "87 15 15 06 83 00 06 83 00 01 01"},
      {"a table entry inside a text", Doc("<parm value=\"abc\" value=\"abc\"/>xyzabc"), kDefaults,
       Table({"abc"}) + "87 06 83 00 06 83 00 01 " + Str("xyz") + " 83 00 01"},
  });
}

TEST(OTAOMACompile, DroppedAttributeTakesItsPageSwitchAlong) {
  // Attribute values in apostrophes that fill the area to 32,766 octets; the
  // page switch of the next attribute does not fit and is dropped with it.
  std::string fill;
  for (size_t length : {8192u, 8192u, 8192u, 8178u})
    fill += " value='" + std::string(length, 'v') + "'";
  const std::string document =
      Doc("<parm" + fill + " type=\"APPLICATION\"/><parm name=\"APPID\"/>");
  testing::internal::CaptureStderr();
  std::vector<uint8_t> out;
  OTAOMACompile(document, out, false, kDefaults);
  testing::internal::GetCapturedStderr();
  const std::vector<uint8_t> tail = {0x87, 0x00, 0x01, 0x36, 0x01, 0x01};
  ASSERT_GT(out.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.end() - tail.size()));
  EXPECT_LT(out.size(), 32800u);
}

// An INI stand-in: "section/key" -> value.
IniReader MapReader(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view section, std::string_view key,
                                      std::string_view def, size_t) {
    auto it = values.find(std::string(section) + "/" + std::string(key));
    return it == values.end() ? std::string(def) : it->second;
  };
}

TEST(OTAOMACompile, Settings) {
  const OmaProvisioningOptions defaults = ReadOmaProvisioningOptions(MapReader({}));
  EXPECT_FALSE(defaults.version_1_2);
  EXPECT_FALSE(defaults.disable_code_page_switch);
  EXPECT_TRUE(defaults.use_string_table);
  const OmaProvisioningOptions set =
      ReadOmaProvisioningOptions(MapReader({{"GORVAN/UseOMAProvCont12", "yes"},
                                            {"GORVAN/DisableOMACodePageSwitch", "1"},
                                            {"GORVAN/OTAUseWBXMLStringTable", "No"}}));
  EXPECT_TRUE(set.version_1_2);
  EXPECT_TRUE(set.disable_code_page_switch);
  EXPECT_FALSE(set.use_string_table);
}

TEST(OTAOMACompile, RootMissing) {
  std::vector<uint8_t> out{1};
  EXPECT_EQ(OTAOMACompile("<WAP-PROVISIONINGDOC/>", out, true, kDefaults), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace gw
