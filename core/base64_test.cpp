#include "core/base64.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <string>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

using namespace std::literals;

std::string AsText(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, Encoding) {
  struct Case {
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"", ""},        {"M", "TQ=="},          {"Ma", "TWE="},
      {"Man", "TWFu"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\0"sv, "+/8A"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64Buffer(c.bytes), c.text);
  EXPECT_EQ(Base64DigitChar(0), 'A');
  EXPECT_EQ(Base64DigitChar(63), '/');
  EXPECT_EQ(Base64DigitValue('a'), 26);
  EXPECT_EQ(Base64DigitValue('='), kNotBase64);
  EXPECT_EQ(Base64DigitValue('\xC3'), kNotBase64);
}

TEST(Base64, DecodingRules) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  } cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},                     // missing characters count as padding
      {"Zm9v\r\nYmFy\r\n", "foobar"},  // line breaks inside
      {"Zm 9v\tYm\r\nFy", "foobar"},   // blanks inside a group too
      {"Zm9vYmFy\0Zm9v"sv, "foobar"},  // a NUL ends the text
      {"T===", ""},                    // second character outside: nothing
      {"=QQQ", "\xFD\x04\x10"sv},      // the first one is taken as it stands
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AsText(DecodeBase64Buffer(c.text)), c.bytes) << c.text;
  // Decoding stops at the length given even when the text goes on.
  std::string_view text = "Zm9vYmFy";
  EXPECT_EQ(AsText(DecodeBase64Buffer(text.substr(0, 4))), "foo");
}

// Runs the base64 program on the bytes.
std::string Base64Program(const std::string& args, const std::string& bytes) {
  platform::TempDir dir;
  std::ofstream(dir.file("in"), std::ios::binary) << bytes;
  FILE* pipe = popen(("base64 " + args + " '" + dir.file("in") + "'").c_str(), "r");
  if (!pipe) return "<no base64>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return "<base64 failed>";
  return out;
}

TEST(Base64, AgreesWithTheBase64Program) {
  std::mt19937 rng(2045);
  for (size_t length : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 5000}) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string encoded = EncodeBase64Buffer(bytes);
    EXPECT_EQ(encoded, Base64Program("-w0", bytes)) << length;
    // The program's own output, broken into lines of 76, decodes to the bytes.
    EXPECT_EQ(AsText(DecodeBase64Buffer(Base64Program("", bytes))), bytes) << length;
    EXPECT_EQ(Base64Program("-d", encoded), bytes) << length;
  }
}

}  // namespace
}  // namespace gw
