#include "core/address_lists.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(CleanPhoneNumber, KeepsLeadingPlusAndDigits) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"+44 (20) 7946-0000", "+442079460000"},
               {"0044 20", "004420"},
               {"abc", ""},
               {"12+34", "1234"},
               {"++1", "+1"},
               {"", ""}};
  for (auto& c : cases) {
    std::string s = c.in;
    CleanPhoneNumber(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(IsInCommaList, CaseAndBlanks) {
  EXPECT_TRUE(IsInCommaList("Alice", "bob, alice"));
  EXPECT_TRUE(IsInCommaList("bob", "bob,alice"));
  EXPECT_FALSE(IsInCommaList("ali", "bob, alice"));
  EXPECT_FALSE(IsInCommaList("alice", ""));
  EXPECT_TRUE(IsInCommaList("", "a,,b"));
}

TEST(IsAddressInPatternList, Table) {
  struct {
    const char* address;
    const char* list;
    bool match;
  } cases[] = {
      {"10.1.2.3", "", true},                       // no pattern at all
      {"10.1.2.3", " ", true},                      // blanks only: no pattern
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.*.*", true},
      {"10.1.2.3", "10.2.*.*", false},
      {"10.1.2.3", "192.168.0.1; 10 .1.2.*", true},  // blanks removed, ';' splits
      {"10.1.2.3", "10.1.2", false},                // malformed pattern
      {"10.1.2.3", "10.1.2.3.4", false},
      {"10.1.2.300", "*.*.*.*", false},             // malformed address
      {"not an ip", "*.*.*.*", false},
      {"10.1.2.3", "x,10.1.2.3", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsAddressInPatternList(c.address, c.list), c.match) << c.address << " in " << c.list;
  }
  // Only the first 499 characters of the list count.
  std::string long_list(495, ',');
  long_list += "10.1.2.3";
  EXPECT_FALSE(IsAddressInPatternList("10.1.2.3", long_list));
}

TEST(ParseAddressPattern, Table) {
  struct {
    const char* text;
    std::optional<std::array<int, 4>> fields;
  } cases[] = {
      {"192.168.4.20", std::array<int, 4>{192, 168, 4, 20}},
      {"192.168.*.*", std::array<int, 4>{192, 168, -1, -1}},
      {"192.168", std::array<int, 4>{192, 168, 0, 0}},  // fields left out are 0
      {"  10.1.2.3 \r\n", std::array<int, 4>{10, 1, 2, 3}},
      {"*", std::array<int, 4>{-1, 0, 0, 0}},
      {"300.1.1.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.x", std::nullopt},
      {"1.2.3.4 ", std::array<int, 4>{1, 2, 3, 4}},
      {"1. 2.3.4", std::nullopt},
      {"99999999999999999999.1.1.1", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(ParseAddressPattern(c.text), c.fields) << c.text;
  EXPECT_TRUE(AddressMatchesPattern("192.168.*.*", "192.168.4.20"));
  EXPECT_TRUE(AddressMatchesPattern("192.168", "192.168.0.0"));
  EXPECT_FALSE(AddressMatchesPattern("192.168", "192.168.4.20"));
  EXPECT_FALSE(AddressMatchesPattern("300.1.1.1", "300.1.1.1"));
  EXPECT_FALSE(AddressMatchesPattern("1.2.3.4.5", "1.2.3.4"));
}

// The web interface's lists: short patterns, the end at the first empty
// entry, and a list that ends before any pattern allows every address.
TEST(IsAddressInPatternList, WebRules) {
  struct {
    const char* address;
    const char* list;
    bool match;
  } cases[] = {
      {"10.0.0.77", "10.0.0.*; 192.168.1.5", true},
      {"192.168.1.5", "10.0.0.*; 192.168.1.5", true},
      {"10.0.1.1", "10.0.0.*; 192.168.1.5", false},
      {"10.1.0.0", "10.1", true},
      {"10.1.2.3", "10.1", false},
      {"10.1.2.3", "", true},
      {"10.1.2.3", ";10.9.9.9", true},  // a separator first: no list
      {"10.1.2.3", ",", true},
      {"10.1.2.3", "10.9.9.9,,10.1.2.3", false},  // the list ends at the empty entry
      {"10.1.2.3", "10.9.9.9,10.1.2.3,", true},
      {"10.1.2.3", "x,10.1.2.3", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsAddressInPatternList(c.address, c.list, PatternListRules::kWeb), c.match)
        << c.address << " in " << c.list;
  }
}

TEST(IsPeerAllowed, Table) {
  std::vector<std::string> none;
  std::vector<std::string> allow = {"192.168.1.*"};
  std::vector<std::string> block = {"192.168.1.66", "10.*.*.*"};
  EXPECT_TRUE(IsPeerAllowed("127.0.0.1", allow, {"127.0.0.1"}));
  EXPECT_TRUE(IsPeerAllowed("8.8.8.8", none, none));
  EXPECT_FALSE(IsPeerAllowed("10.0.0.1", none, block));
  EXPECT_TRUE(IsPeerAllowed("192.168.1.5", allow, block));
  EXPECT_FALSE(IsPeerAllowed("192.168.1.66", allow, block));
  EXPECT_FALSE(IsPeerAllowed("192.168.2.5", allow, block));
  // One pattern an entry, short patterns as 0-filled.
  EXPECT_FALSE(IsPeerAllowed("10.0.0.2", {"10.0.0.2,10.0.0.3"}, none));
  EXPECT_TRUE(IsPeerAllowed("10.5.0.0", {"10.5"}, none));
  EXPECT_FALSE(IsPeerAllowed("10.5.0.1", {"10.5"}, none));
  EXPECT_FALSE(IsPeerAllowed("10.5.0.0", none, {"10.5"}));
}

}  // namespace
}  // namespace gw
