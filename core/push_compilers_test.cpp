// Service Indication, Service Loading and Cache Operation documents compiled
// to octets worked out by hand from the public token definitions.
#include "core/push_compilers.h"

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
  Compile compile;
  const char* document;
  const char* expected;
};

TEST(PushCompilers, HandComputedDocuments) {
  const Case cases[] = {
      {"si: href with www. prefix, then action", PushSICompile,
       "<?xml version=\"1.0\"?>\n<si href=\"http://www.example.com/path\" "
       "action=\"signal-high\"></si>",
       "02 05 6A 00 C5 0D 03 65 78 61 6D 70 6C 65 2E 63 6F 6D 2F 70 61 74 68 00 08 01 01"},
      {"si: dates, id, class; a date without digits is left out", PushSICompile,
       "<si><indication created=\"2002-04-16T12:00:00Z\" si-expires=\"never\" si-id=\"a1\" "
       "class=\"c\" xmlns=\"x\">Hi &amp; bye</indication></si>",
       "02 05 6A 00 45 C6 0A C3 05 20 02 04 16 12 11 03 61 31 00 12 03 63 00 01 "
       "03 48 69 20 00 02 26 03 20 62 79 65 00 01 01"},
      {"si: info and item elements", PushSICompile,
       "<si><indication href=\"https://x.org\">t</indication><info><item class=\"k\">v</item>"
       "</info></si>",
       "02 05 6A 00 45 C6 0E 03 78 2E 6F 72 67 00 01 03 74 00 01 47 C8 12 03 6B 00 01 03 76 00 "
       "01 01 01"},
      {"si: href that is only the prefix", PushSICompile, "<si href=\"http://\"/>",
       "02 05 6A 00 85 0C 01"},
      {"si: variables in an href", PushSICompile, "<si href=\"HTTP://a.com/?u=$user&amp;p=$$x\"/>",
       "02 05 6A 00 85 0C 03 61 2E 63 6F 6D 2F 3F 75 3D 00 42 75 73 65 72 00 03 26 70 3D 24 78 "
       "00 01"},
      {"sl: plain href and cache action", PushSLCompile,
       "<sl href=\"ftp://h/f\" action=\"cache\"/>",
       "02 06 6A 00 85 08 03 66 74 70 3A 2F 2F 68 2F 66 00 07 01"},
      {"sl: https www prefix", PushSLCompile, "<sl href=\"https://www.a.b\"/>",
       "02 06 6A 00 85 0C 03 61 2E 62 00 01"},
      {"sl: https and http prefixes", PushSLCompile,
       "<sl href=\"https://a.b\" href=\"http://c\" href=\"http://www.d\"/>",
       "02 06 6A 00 85 0B 03 61 2E 62 00 09 03 63 00 0A 03 64 00 01"},
      {"co: both invalidations, domain suffixes stay text", PushCOCompile,
       "<co><invalidate-object uri=\"https://www.a.com/x.com\"/>"
       "<invalidate-service uri=\"http://b.net\"/><invalidate-object uri=\"c\"/></co>",
       "02 07 6A 00 45 86 09 03 61 2E 63 6F 6D 2F 78 2E 63 6F 6D 00 01 87 06 03 62 2E 6E 65 74 "
       "00 01 86 05 03 63 00 01 01"},
      {"co: http www prefix", PushCOCompile, "<co><invalidate-object uri='http://www.z'/></co>",
       "02 07 6A 00 45 86 07 03 7A 00 01 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompileToHex(c.compile, c.document), c.expected) << c.name;
}

TEST(PushCompilers, ActionValues) {
  struct ActionCase {
    Compile compile;
    const char* attribute;  // as written in the tag
    uint8_t token;
  };
  const ActionCase cases[] = {
      {PushSICompile, "action=\"signal-none\"", 0x05},
      {PushSICompile, "action=\"SIGNAL-LOW\"", 0x06},
      {PushSICompile, "action=\"signal-medium\"", 0x07},
      {PushSICompile, "action=\"signal-high\"", 0x08},
      {PushSICompile, "action=\"delete\"", 0x09},
      {PushSICompile, "action=\"loud\"", 0x07},
      {PushSICompile, "action", 0x07},
      {PushSLCompile, "action=\"execute-low\"", 0x05},
      {PushSLCompile, "action=\"execute-lo\"", 0x06},
      {PushSLCompile, "action=\"Execute-High\"", 0x06},
      {PushSLCompile, "action=\"cache\"", 0x07},
      {PushSLCompile, "action", 0x06},
  };
  for (const auto& c : cases) {
    const bool si = c.compile == PushSICompile;
    const std::string document = std::string(si ? "<si " : "<sl ") + c.attribute + "/>";
    char expected[32];
    std::snprintf(expected, sizeof(expected), "02 %s 6A 00 85 %02X 01", si ? "05" : "06", c.token);
    EXPECT_EQ(CompileToHex(c.compile, document), expected) << document;
  }
}

TEST(PushCompilers, RootMustBePresentInExactCase) {
  std::vector<uint8_t> out;
  EXPECT_EQ(PushSICompile("<SI><indication/></SI>", out, false), 0u);
  EXPECT_EQ(PushSLCompile("<si/>", out, false), 0u);
  EXPECT_EQ(PushCOCompile("", out, true), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace gw
