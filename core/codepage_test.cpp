#include "core/codepage.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

// Runs the iconv program on the bytes; the converted bytes, or nothing with
// ok false when it failed.
std::string IconvProgram(const std::string& from, const std::string& to, const std::string& bytes,
                         bool& ok, bool drop_invalid = false) {
  platform::TempDir dir;
  std::ofstream(dir.file("in"), std::ios::binary) << bytes;
  std::string command = "iconv " + std::string(drop_invalid ? "-c " : "") + "-f " + from + " -t " +
                        to + " '" + dir.file("in") + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) {
    ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  ok = WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || (drop_invalid && WEXITSTATUS(rc) == 1));
  return out;
}

TEST(CodePage, CharsetNames) {
  struct Case {
    const char* name;
    int code_page;
  } cases[] = {
      {"ISO-8859-7", 1253}, {"iso-8859-1", 1252},   {"us-ascii", 1252},
      {"BIG-5", 950},       {"gb2312-80", 936},     {"Shift_JIS", 932},
      {"shift-jis", 932},   {"iso-8859-9", 1254},   {"ascii", 1252},  // found inside "us-ascii="
      {"8859-2", 1250},  // the search is not anchored at a line start
      {"utf-8", 65001},     {"Windows-1251", 1251}, {"KOI8-R", 20866},
      {"latin1", 1252},     {"cp866", 866},         {"x-sjis", 932},
      {"EUC-KR", 51949},    {"no-such-charset", 0}, {"", 0},
      {"[Charset]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetToCodePage(c.name), c.code_page) << c.name;
  // Every code page a name leads to can be converted.
  for (const char* name :
       {"utf-8", "windows-1250", "windows-874", "cp866", "koi8-r", "koi8-u", "iso-8859-3",
        "iso-8859-13", "iso-8859-15", "euc-jp", "iso-2022-jp", "euc-kr", "ks_c_5601-1987",
        "gb18030", "big5", "gbk", "iso-8859-4", "utf-7"}) {
    EXPECT_TRUE(IsCodePageSupported(CharsetToCodePage(name))) << name;
  }
  EXPECT_FALSE(IsCodePageSupported(12345));
}

// Single-byte code pages: every byte the code page defines converts as the
// iconv program converts it, both ways.
TEST(CodePage, SingleByteCodePagesAgreeWithIconv) {
  for (int cp = 1250; cp <= 1258; ++cp) {
    SCOPED_TRACE(cp);
    const std::string name = "CP" + std::to_string(cp);
    // One byte a line, so that a byte iconv rejects leaves an empty line.
    std::string lines;
    for (int b = 0x20; b <= 0xFF; ++b) {
      lines += static_cast<char>(b);
      lines += '\n';
    }
    bool ok = false;
    std::string utf8_lines = IconvProgram(name, "UTF-8", lines, ok, true);
    ASSERT_TRUE(ok) << "iconv program failed";
    std::string defined, utf8;
    std::istringstream in(utf8_lines);
    std::string line;
    for (int b = 0x20; b <= 0xFF && std::getline(in, line); ++b) {
      if (line.empty()) continue;
      // A combining mark of 1258 joins the character before it when the
      // bytes stand together, so the marks are left out here.
      const uint8_t lead = static_cast<uint8_t>(line[0]);
      if (cp == 1258 && (lead == 0xCC || lead == 0xCD)) continue;
      defined += static_cast<char>(b);
      utf8 += line;
    }
    ASSERT_GT(defined.size(), 180u);

    std::string text = defined;
    EXPECT_EQ(CodePageToUtf8(text, 100000, cp), utf8.size());
    EXPECT_EQ(text, utf8);

    text = utf8;
    ASSERT_TRUE(UTF8ToLocalString(text, 100000, cp));
    EXPECT_EQ(text, IconvProgram("UTF-8", name, utf8, ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, defined);
  }
}

TEST(CodePage, DoubleByteCodePagesAgreeWithIconv) {
  struct Case {
    int code_page;
    const char* sample;
  } cases[] = {
      {932,
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
       "\xE3\x83\x88 abc \xEF\xBD\xB6\xEF\xBE\x80"},
      {936, "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93\xE5\xAD\x97 text 123"},
      {949, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x85\x8D\xEC\x8A\xA4\xED\x8A\xB8"},
      {950, "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94\xE5\xAD\x97 text"},
      {1251, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    bool ok = false;
    std::string expected = IconvProgram("UTF-8", "CP" + std::to_string(c.code_page), c.sample, ok);
    ASSERT_TRUE(ok);
    std::string text = c.sample;
    ASSERT_TRUE(UTF8ToLocalString(text, 1000, c.code_page));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(CodePageToUtf8(text, 1000, c.code_page), strlen(c.sample));
    EXPECT_EQ(text, c.sample);
  }
}

TEST(CodePage, Windows1252BothWays) {
  std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D";
  EXPECT_EQ(Utf8ToWindows1252(text, 100), 10u);
  EXPECT_EQ(text, "caf\xE9 \x80 \x93q\x94");
  EXPECT_EQ(Windows1252ToUtf8(text, 100), 17u);
  EXPECT_EQ(text, "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D");
  // Characters the code page lacks become '?', a pair as one.
  text =
      "a\xE4\xB8\xAD"
      "b\xF0\x9F\x98\x80"
      "c";
  EXPECT_EQ(Utf8ToWindows1252(text, 100), 5u);
  EXPECT_EQ(text, "a?b?c");
  // Bytes that 1252 leaves undefined keep their value as characters.
  text = "\x81\x8D";
  Windows1252ToUtf8(text, 100);
  EXPECT_EQ(text, "\xC2\x81\xC2\x8D");
  // The UTF-8 side is written as into a buffer: it stops 7 bytes short.
  text = "abcdefghij";
  EXPECT_EQ(Windows1252ToUtf8(text, 12), 5u);
  EXPECT_EQ(text, "abcde");
}

TEST(CodePage, FailuresLeaveTheTextAndAreReported) {
  std::vector<std::string> lines;
  EncodingLog log = [&](std::string_view routine, std::string_view text) {
    lines.push_back(std::string(routine) + ": " + std::string(text));
  };
  // No room for the result: the text stays as it was.
  std::string text = "caf\xC3\xA9";
  EXPECT_FALSE(UTF8ToLocalString(text, 4, 1252, log));
  EXPECT_EQ(text, "caf\xC3\xA9");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "UTF8ToLocalString: Error 7 from WideCharToMultiByte");
  EXPECT_TRUE(UTF8ToLocalString(text, 5, 1252, log));
  EXPECT_EQ(text, "caf\xE9");
  text = "caf\xC3\xA9";
  EXPECT_EQ(Utf8ToWindows1252(text, 4), 0u);
  EXPECT_EQ(text, "caf\xC3\xA9");
  // An unknown code page.
  EXPECT_FALSE(UTF8ToLocalString(text, 100, 4242, log));
  EXPECT_EQ(lines.size(), 2u);
  text = "caf\xE9";
  EXPECT_EQ(CodePageToUtf8(text, 100, 4242), 4u);
  EXPECT_EQ(text, "caf\xE9");
}

TEST(CodePage, ArabicDigitsBecomeAsciiForCodePage1256) {
  // Arabic-Indic 1, 2, 3 and an Arabic letter.
  std::string text = "\xD9\xA1\xD9\xA2\xD9\xA3 \xD8\xA8";
  ASSERT_TRUE(UTF8ToLocalString(text, 100, 1256));
  EXPECT_EQ(text, "123 \xC8");
  // Other code pages keep them (and lack them).
  text = "\xD9\xA1";
  ASSERT_TRUE(UTF8ToLocalString(text, 100, 1252));
  EXPECT_EQ(text, "?");
}

}  // namespace
}  // namespace gw
