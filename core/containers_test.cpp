#include "core/containers.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace gw {
namespace {

TEST(StringList, EmptyListHasOnlyTheEndMarker) {
  StringList list;
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Item(0), std::string_view());
  EXPECT_FALSE(list.Item(1).has_value());
  EXPECT_FALSE(list.Contains("x"));
}

TEST(StringList, ItemsInAnyOrderAndAfterAppends) {
  StringList list;
  std::vector<std::string> reference;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 10; ++i) {
      std::string entry = "entry" + std::to_string(reference.size()) + std::string(rng() % 5, 'x');
      list.Append(entry);
      reference.push_back(entry);
    }
    // Walk forward, jump back, and look at the end marker, so the cursor is
    // used from every position.
    for (int k = 0; k < 30; ++k) {
      size_t index = rng() % (reference.size() + 2);
      auto item = list.Item(index);
      if (index < reference.size()) {
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, reference[index]);
      } else if (index == reference.size()) {
        EXPECT_EQ(item, std::string_view());
      } else {
        EXPECT_FALSE(item.has_value());
      }
    }
  }
  EXPECT_EQ(list.Count(), reference.size());
}

TEST(StringList, ContainsComparesFirstWordsWithoutCase) {
  StringList list;
  list.Append("+4917012345 Bob's phone");
  list.Append("SMPP - Main");
  list.Append(std::string_view("embedded\0zero", 13));  // ends at the zero byte
  EXPECT_TRUE(list.Contains("+4917012345"));
  EXPECT_TRUE(list.Contains("+4917012345 anything"));
  EXPECT_TRUE(list.Contains("smpp"));
  EXPECT_FALSE(list.Contains("SMPP-"));
  EXPECT_FALSE(list.Contains("4917012345"));
  EXPECT_EQ(list.Item(2), "embedded");

  const std::string base(248, 'a');
  list.Append(base + "XY");  // 250 characters: only 249 count
  EXPECT_TRUE(list.Contains(base + "xZ"));
  EXPECT_FALSE(list.Contains(base + "Z"));
}

TEST(ByteBuffer, KeepsAZeroByteBehindTheData) {
  ByteBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_STREQ(buffer.c_str(), "");
  const uint8_t bytes[] = {0x01, 0x00, 0xFF};
  buffer.Append(bytes, sizeof(bytes));
  buffer.Append(bytes, 0);
  buffer.AppendString("abc");
  ASSERT_EQ(buffer.size(), 6u);
  EXPECT_EQ(buffer.data()[1], 0x00);
  EXPECT_EQ(buffer.data()[6], 0x00);
  EXPECT_EQ(buffer.text().substr(3), "abc");
  std::string big(5000, 'q');
  buffer.AppendString(big);
  EXPECT_EQ(buffer.size(), 5006u);
  EXPECT_EQ(buffer.c_str()[5006], '\0');
  buffer.Append(buffer.data(), buffer.size());  // from itself
  EXPECT_EQ(buffer.size(), 10012u);
  EXPECT_EQ(buffer.text().substr(5006, 3), std::string_view("\x01\x00\xFF", 3));
}

}  // namespace
}  // namespace gw
