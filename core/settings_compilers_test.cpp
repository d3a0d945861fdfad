// Settings documents compiled to octets worked out by hand from the public
// token definitions.
#include "core/settings_compilers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace gw {
namespace {

using Compile = size_t (*)(std::string_view, std::vector<uint8_t>&, bool);

std::string Hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof(buf), out.empty() ? "%02X" : " %02X", static_cast<uint8_t>(c));
    out += buf;
  }
  return out;
}

std::string CompileToHex(Compile compile, std::string_view document) {
  std::vector<uint8_t> out;
  const size_t length = compile(document, out, false);
  EXPECT_EQ(length, out.size());
  return Hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// An inline string: STR_I, the text, 00.
std::string Str(std::string_view text) {
  return "03 " + Hex(text) + " 00";
}

struct Case {
  const char* name;
  Compile compile;
  std::string document;
  std::string expected;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(CompileToHex(c.compile, c.document), c.expected) << c.name;
}

constexpr char kOtaHeader[] = "01 01 6A 00 ";

TEST(OTACompile, Attributes) {
  auto parm = [](std::string attributes) {
    return "<CHARACTERISTIC-LIST><PARM " + attributes + "/></CHARACTERISTIC-LIST>";
  };
  // The list, then the PARM with attributes and no content, its attributes,
  // END, and the list's END.
  auto expected = [](std::string attributes) {
    return std::string(kOtaHeader) + "45 87 " + attributes + " 01 01";
  };
  ExpectCases({
      {"name then value token", OTACompile, parm("NAME=\"BEARER\" VALUE=\"GPRS\""),
       expected("12 49")},
      {"a value before its name is a string", OTACompile, parm("VALUE=\"GPRS\" NAME=\"BEARER\""),
       expected("11 " + Str("GPRS") + " 12")},
      {"PPP and CSD auth types share a token and admit value tokens", OTACompile,
       parm("NAME=\"PPP_AUTHTYPE\" VALUE=\"MS_CHAP\" NAME=\"csd_authtype\" VALUE=\"ms_chap\""),
       expected("22 78 22 78")},
      {"a name without value tokens", OTACompile, parm("NAME=\"PPP_AUTHNAME\" VALUE=\"PAP\""),
       expected("23 11 " + Str("PAP"))},
      {"every name that admits value tokens", OTACompile,
       parm("NAME=\"PORT\" VALUE=\"9201\" NAME=\"PROXY_TYPE\" VALUE=\"URL\" "
            "NAME=\"PPP_LOGINTYPE\" VALUE=\"AUTOMATIC\" NAME=\"PROXY_LOGINTYPE\" VALUE=\"MANUAL\" "
            "NAME=\"CSD_CALLTYPE\" VALUE=\"ISDN\" NAME=\"CSD_CALLSPEED\" VALUE=\"9600\""),
       expected("14 61 16 11 " + Str("URL") + " 1D 64 1E 65 28 73 29 6B")},
      {"a second value after a value token is a string", OTACompile,
       parm("NAME=\"BEARER\" VALUE=\"GPRS\" VALUE=\"GPRS\""), expected("12 49 11 " + Str("GPRS"))},
      {"a name outside the table", OTACompile, parm("NAME=\"HOMEPAGE\" VALUE=\"GPRS\""),
       expected("10 " + Str("HOMEPAGE") + " 11 " + Str("GPRS"))},
      {"a name or value without a value writes nothing", OTACompile, parm("NAME VALUE"),
       std::string(kOtaHeader) + "45 07 01"},
      {"variables in a secret", OTACompile, parm("NAME=\"PROXY_AUTHSECRET\" VALUE=\"pa$word$$2\""),
       expected("19 11 " + Str("pa") + " 42 " + Hex("word") + " 00 " + Str("$2"))},
  });
}

TEST(OTACompile, TypeValues) {
  struct TypeCase {
    const char* attribute;
    const char* token;
  };
  const TypeCase cases[] = {{"TYPE=\"ADDRESS\"", "06"}, {"TYPE=\"url\"", "07"},
                            {"TYPE=\"NAME\"", "08"},    {"TYPE=\"MMSURL\"", "7C"},
                            {"TYPE=\"ID\"", "7D"},      {"TYPE=\"BOOKMARK\"", "7F"},
                            {"TYPE=\"PROXY\"", "06"},   {"TYPE", "06"}};
  for (const auto& c : cases) {
    const std::string document = std::string("<CHARACTERISTIC-LIST><CHARACTERISTIC ") +
                                 c.attribute + "></CHARACTERISTIC></CHARACTERISTIC-LIST>";
    EXPECT_EQ(CompileToHex(OTACompile, document),
              std::string(kOtaHeader) + "45 C6 " + c.token + " 01 01 01")
        << c.attribute;
  }
}

TEST(OTACompile, WholeDocument) {
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE CHARACTERISTIC-LIST SYSTEM \"/DTD/characteristic_list.xml\">\r\n"
      "<CHARACTERISTIC-LIST>\r\n"
      "  <CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
      "    <PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n"
      "    <PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>\r\n"
      "    <PARM NAME=\"PORT\" VALUE=\"9201\"/>\r\n"
      "  </CHARACTERISTIC>\r\n"
      "  <CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://a.b\"/>\r\n"
      "  <CHARACTERISTIC TYPE=\"NAME\"><PARM NAME=\"NAME\" VALUE=\"My ISP\"/></CHARACTERISTIC>\r\n"
      "</CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"URL\"/>";
  EXPECT_EQ(CompileToHex(OTACompile, document),
            std::string(kOtaHeader) + "45 C6 06 01 87 12 49 01 87 13 11 " + Str("10.0.0.1") +
                " 01 87 14 61 01 01 86 07 11 " + Str("http://a.b") + " 01 C6 08 01 87 15 11 " +
                Str("My ISP") + " 01 01 01");
}

TEST(SettingsCompilers, ElementOnlyDocuments) {
  ExpectCases({
      {"sync settings", OTASyncMLCompile,
       "<SyncSettings><Version>1.0</Version><Name>Sync</Name>"
       "<Auth><AuthLevel>1</AuthLevel></Auth></SyncSettings>",
       std::string(kOtaHeader) + "55 58 " + Str("1.0") + " 01 51 " + Str("Sync") + " 01 47 48 " +
           Str("1") + " 01 01 01"},
      {"sync settings: attributes are dropped", OTASyncMLCompile,
       "<SyncSettings xmlns=\"x\"><Version a=\"1\" b>1.0</Version><Name z='q'>Sync</Name>"
       "<Auth><AuthLevel>1</AuthLevel></Auth></SyncSettings>",
       std::string(kOtaHeader) + "55 58 " + Str("1.0") + " 01 51 " + Str("Sync") + " 01 47 48 " +
           Str("1") + " 01 01 01"},
      {"wireless village settings", OTAWVCompile,
       "<WVSettings version=\"1\"><WVSettingsName>IM</WVSettingsName><WVCommon>"
       "<WVUserID>me</WVUserID><WVPassword>p$$w</WVPassword></WVCommon></WVSettings>",
       std::string(kOtaHeader) + "53 54 " + Str("IM") + " 01 45 58 " + Str("me") + " 01 48 " +
           Str("p$w") + " 01 01 01"},
      {"the scan ends at the closing root", OTAWVCompile,
       "<WVSettings><WVSMS/></WVSettings><WVSMS/>", std::string(kOtaHeader) + "53 15 01"},
  });
}

TEST(NokiaPoCCompile, TopLevelElementsUntilAStrayClosingTag) {
  ExpectCases({
      {"two top-level characteristics", NokiaPoCCompile,
       "<?xml version=\"1.0\"?>\n<characteristic type=\"PoC\">\n"
       "  <parm name=\"Name\" value=\"Talk\"/>\n</characteristic>\n"
       "<characteristic type=\"Other\"><parm name=\"x\"/><parm value/></characteristic>\n"
       "</characteristic><characteristic type=\"after\"/>",
       std::string(kOtaHeader) + "CF 10 " + Str("PoC") + " 01 8E 0F " + Str("Name") + " 11 " +
           Str("Talk") + " 01 01 CF 10 " + Str("Other") + " 01 8E 0F " + Str("x") + " 01 0E 01"},
  });
}

// OPAQUE with a one-octet length.
std::string Opaque(std::string_view text) {
  char length[8];
  std::snprintf(length, sizeof(length), "C3 %02X ", static_cast<unsigned>(text.size()));
  return length + Hex(text);
}

std::string SyncMlHeader() {
  return "02 00 00 6A 1E " + Hex("-//SYNCML//DTD SyncML 1.1//EN") + " 00 ";
}

TEST(SyncMLCompile, Documents) {
  const std::string long_text(200, 'x');
  ExpectCases({
      {"header, pages and opaque text", SyncMLCompile,
       "<?xml version=\"1.0\"?>\n<SyncML xmlns=\"SYNCML:SYNCML1.1\"><SyncHdr><VerDTD>1.1"
       "</VerDTD><Meta><Type xmlns=\"syncml:metinf\">application/vnd.syncml+xml</Type></Meta>"
       "</SyncHdr><SyncBody><Final/></SyncBody></SyncML>",
       SyncMlHeader() + "6D 6C 71 " + Opaque("1.1") + " 01 5A 00 01 53 " +
           Opaque("application/vnd.syncml+xml") + " 01 00 00 01 01 6B 12 01 01"},
      {"a page-1 element closed by an enclosing closing tag", SyncMLCompile,
       "<SyncML><Meta><MaxMsgSize>1</Meta><Final/></SyncML>",
       SyncMlHeader() + "6D 5A 00 01 4C C3 01 31 01 00 00 01 12 01"},
      {"text is not processed, only its whitespace collapsed", SyncMLCompile,
       "<SyncML><Data>a &amp; $x&#65;\r\n  b</Data><Data><![CDATA[<x>&amp;]]></Data></SyncML>",
       SyncMlHeader() + "6D 4F " + Opaque("a &amp; $x&#65; b") + " 01 4F " + Opaque("<x>&amp;") +
           " 01 01"},
      {"a long text has a multi-octet length", SyncMLCompile,
       "<SyncML><Data>" + long_text + "</Data></SyncML>",
       SyncMlHeader() + "6D 4F C3 81 48 " + Hex(long_text) + " 01 01"},
  });
  // The encoding of the document does not matter.
  std::vector<uint8_t> latin, utf8;
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><SyncML><Data>\xE9</Data></SyncML>";
  SyncMLCompile(document, latin, false);
  SyncMLCompile(document, utf8, true);
  EXPECT_EQ(latin, utf8);
  EXPECT_EQ(latin.back(), 0x01);
  EXPECT_EQ(latin[latin.size() - 3], 0xE9);
}

TEST(SettingsCompilers, RootMustBePresentInExactCase) {
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_EQ(OTACompile("<characteristic-list><PARM/></characteristic-list>", out, false), 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(OTASyncMLCompile("<syncsettings/>", out, false), 0u);
  EXPECT_EQ(OTAWVCompile("<WVSETTINGS/>", out, false), 0u);
  EXPECT_EQ(NokiaPoCCompile("<CHARACTERISTIC/>", out, false), 0u);
  EXPECT_EQ(SyncMLCompile("<syncml/>", out, true), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace gw
