#include "proto/view_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proto {
namespace {

// The table grows from nothing through many rehashes: every key put stays found with its value,
// keys never put are not, and a key put twice keeps its first value.
TEST(ViewTable, KeepsEveryKeyThroughGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("key/{}", i));
  keys.emplace_back();  // the empty text is a key like any other
  ViewTable<std::size_t> table;
  EXPECT_EQ(table.find("key/0"), nullptr);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto [value, added] = table.try_emplace(keys[i], i);
    ASSERT_TRUE(added) << keys[i];
    EXPECT_EQ(*value, i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto [value, added] = table.try_emplace(keys[i], 99999);
    EXPECT_FALSE(added);
    EXPECT_EQ(*value, i);
    ASSERT_NE(table.find(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(*table.find(keys[i]), i);
  }
  EXPECT_FALSE(table.contains("key/3000"));
  EXPECT_FALSE(table.contains("key/"));
  EXPECT_FALSE(table.contains("key/1 "));
  std::size_t visited = 0;
  table.for_each([&](std::string_view key, std::size_t value) {
    EXPECT_EQ(key, keys[visited]);
    EXPECT_EQ(value, visited);
    ++visited;
  });
  EXPECT_EQ(visited, keys.size());
}

// A value changed through the pointer given is the value found afterwards.
TEST(ViewTable, ValuesChangeInPlace) {
  ViewTable<int> table;
  table.reserve(2);
  *table.try_emplace("a", 1).first = 5;
  table.try_emplace("b", 2);
  EXPECT_EQ(*table.find("a"), 5);
  EXPECT_EQ(*table.find("b"), 2);
}

}  // namespace
}  // namespace proto
