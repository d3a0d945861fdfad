#include "core/dotted_address.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(IsDottedAddressTest, AcceptsAndNormalises) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"10", "10.0.0.0"},
      {"10.1", "10.1.0.0"},
      {"10.*", "10.*.0.0"},
      {"10.1.2.256", "10.1.2.*"},
      {"  127.0.0.1 \t", "127.0.0.1"},
      {"127.0.0.1:2775", "127.0.0.1:2775"},
      {"127.0.0.1:0", "127.0.0.1"},
      {"127.000.0.01", "127.0.0.1"},
      {"*", "*.0.0.0"},
  };
  for (const Case& c : cases) {
    std::string host = c.in;
    EXPECT_TRUE(IsDottedAddress(host)) << c.in;
    EXPECT_EQ(host, c.out) << c.in;
  }
}

TEST(IsDottedAddressTest, RejectsAndLeavesTextAlone) {
  for (const char* in : {"", "0.1.2.3", "smsc.example", "1.2.3.4.5", "1..2", "1.2.3.257", "1.2.3.",
                         "1.2.3.4x", "-1.2.3.4", ":2775", "1.2 .3.4"}) {
    std::string host = in;
    EXPECT_FALSE(IsDottedAddress(host)) << in;
    EXPECT_EQ(host, in);
  }
}

}  // namespace
}  // namespace gw
