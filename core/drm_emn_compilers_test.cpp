// Rights objects and e-mail notifications compiled to octets worked out by
// hand from the public token definitions.
#include "core/drm_emn_compilers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace gw {
namespace {

using Compile = size_t (*)(std::string_view, std::vector<uint8_t>&, bool);

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof(buf), out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

std::string CompileToHex(Compile compile, std::string_view document) {
  std::vector<uint8_t> out;
  const size_t length = compile(document, out, false);
  EXPECT_EQ(length, out.size());
  return Hex(out);
}

struct Case {
  const char* name;
  const char* document;
  const char* expected;
};

constexpr char kSixteenOctets[] = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";

TEST(OMADRMCompile, HandComputedDocuments) {
  const Case cases[] = {
      {"the three standard namespaces",
       "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
       "xmlns:o-dd=\"HTTP://ODRL.NET/1.1/ODRL-DD\" "
       "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\"></o-ex:rights>",
       "03 0E 6A 00 C5 05 85 06 86 07 87 01 01"},
      {"another namespace name is a string; no value keeps the start token",
       "<o-ex:rights xmlns:o-ex=\"urn:x\" xmlns:ds xmlns:other=\"y\"/>",
       "03 0E 6A 00 85 05 03 75 72 6E 3A 78 00 07 01"},
      {"key value across lines",
       "<o-ex:rights><ds:KeyInfo><ds:KeyValue>AAECAwQF\r\n  BgcICQoL\n\tDA0ODw==</ds:KeyValue>"
       "</ds:KeyInfo></o-ex:rights>",
       nullptr},
      {"empty and '='-only key values write nothing",
       "<o-ex:rights><ds:KeyValue> </ds:KeyValue><ds:KeyValue>==</ds:KeyValue></o-ex:rights>",
       "03 0E 6A 00 45 4C 01 4C 01 01"},
      {"CDATA and text after another tag stay strings",
       "<o-ex:rights><ds:KeyValue><![CDATA[AAEC]]><x/>AAEC</ds:KeyValue></o-ex:rights>",
       "03 0E 6A 00 45 4C 03 41 41 45 43 00 03 41 41 45 43 00 01 01"},
      {"the whole element set",
       "<o-ex:rights><o-ex:context><o-dd:version>1.0</o-dd:version><o-dd:uid>u</o-dd:uid>"
       "</o-ex:context><o-ex:agreement><o-ex:asset/><o-ex:permission><o-dd:play/>"
       "<o-dd:display/><o-dd:execute/><o-dd:print><o-ex:constraint><o-dd:count/>"
       "<o-dd:datetime><o-dd:start/><o-dd:end/></o-dd:datetime><o-dd:interval/>"
       "</o-ex:constraint></o-dd:print></o-ex:permission></o-ex:agreement></o-ex:rights>",
       "03 0E 6A 00 45 46 47 03 31 2E 30 00 01 48 03 75 00 01 01 49 0A 4D 0E 0F 10 51 52 13 "
       "54 15 16 01 17 01 01 01 01 01"},
  };
  for (const auto& c : cases) {
    const std::string expected =
        c.expected ? c.expected
                   : "03 0E 6A 00 45 4B 4C C3 10 " + std::string(kSixteenOctets) + " 01 01 01";
    EXPECT_EQ(CompileToHex(OMADRMCompile, c.document), expected) << c.name;
  }
}

TEST(OMAEMNCompile, HandComputedDocuments) {
  const Case cases[] = {
      {"timestamp and mailat mailbox in an empty element",
       "<emn timestamp=\"2003-11-19T10:45:00Z\" mailbox=\"mailat:a@b.c\"/>",
       "03 0D 6A 00 85 05 C3 06 20 03 11 19 10 45 07 03 61 40 62 2E 63 00 01"},
      {"imap mailbox", "<emn mailbox=\"IMAP://h/box\"></emn>",
       "03 0D 6A 00 C5 09 03 68 2F 62 6F 78 00 01 01"},
      {"unknown scheme keeps the whole value", "<emn mailbox=\"x:y\"/>",
       "03 0D 6A 00 85 06 03 78 3A 79 00 01"},
      {"prefixes in order",
       "<emn mailbox=\"http://www.a\" mailbox=\"http://b\" "
       "mailbox=\"https://www.c\" mailbox=\"https://d\" mailbox=\"pop://e\"/>",
       "03 0D 6A 00 85 0B 03 61 00 0A 03 62 00 0D 03 63 00 0C 03 64 00 08 03 65 00 01"},
      {"empty rest, timestamp without digits, values missing",
       "<emn mailbox=\"mailat:\" timestamp=\"soon\" timestamp mailbox>text</emn>",
       "03 0D 6A 00 C5 07 01 03 74 65 78 74 00 01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompileToHex(OMAEMNCompile, c.document), c.expected) << c.name;
}

TEST(DrmEmnCompilers, RootMustBePresentInExactCase) {
  std::vector<uint8_t> out;
  EXPECT_EQ(OMADRMCompile("<O-EX:RIGHTS/>", out, false), 0u);
  EXPECT_EQ(OMAEMNCompile("<EMN/>", out, true), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace gw
