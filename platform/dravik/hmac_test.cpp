#include "platform/dravik/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  const auto text = GenerateHMAC(key, data);
  return std::string(text.begin(), text.end());
}

// The HMAC-SHA-1 test cases of RFC 2202: short, long (past the block size)
// and empty keys.
TEST(HmacTest, KnownAnswers) {
  const std::vector<uint8_t> key20(20, 0x0B);
  EXPECT_EQ(Mac(key20, Bytes("Hi There")), "B617318655057264E28BC0B6FB378C8EF146BE00");
  EXPECT_EQ(Mac(Bytes("Jefe"), Bytes("what do ya want for nothing?")),
            "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
  const std::vector<uint8_t> key80(80, 0xAA);
  EXPECT_EQ(Mac(key80, Bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
            "AA4AE5E15272D00E95705637CE8A3B55ED402112");
  EXPECT_EQ(Mac({}, {}), "FBDB1D1B18AA6C08324B7D64B71FB76370690E1D");
}

}  // namespace
}  // namespace platform
