#include "core/md5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <string>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

TEST(Md5, ReferenceSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890"
       "12345678901234567890"
       "12345678901234567890"
       "12345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5HexString(c.text), c.digest) << c.text;
}

std::string Md5sumOf(const std::string& bytes) {
  platform::TempDir dir;
  std::ofstream(dir.file("in"), std::ios::binary) << bytes;
  FILE* pipe = popen(("md5sum '" + dir.file("in") + "'").c_str(), "r");
  if (!pipe) return {};
  char buf[64] = {};
  size_t n = fread(buf, 1, 32, pipe);
  int rc = pclose(pipe);
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return {};
  return std::string(buf, n);
}

// Random inputs around the block and padding boundaries, fed whole and in
// uneven pieces, against the md5sum program.
TEST(Md5, AgreesWithMd5sum) {
  std::mt19937 rng(1321);
  for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65537}) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string expected = Md5sumOf(bytes);
    ASSERT_EQ(expected.size(), 32u) << "md5sum failed";
    EXPECT_EQ(Md5HexString(bytes), expected) << length;

    Md5Context context;
    Md5Init(context);
    for (size_t pos = 0, piece = 1; pos < length; pos += piece, piece = piece * 3 % 97 + 1) {
      Md5Update(context, bytes.data() + pos, std::min(piece, length - pos));
    }
    uint8_t digest[16];
    Md5Final(digest, context);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hex), expected) << length;
    // The context is wiped.
    EXPECT_EQ(context.state[0] | context.state[1] | context.count[0] | context.buffer[0], 0u);
  }
}

}  // namespace
}  // namespace gw
