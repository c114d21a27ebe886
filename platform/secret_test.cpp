#include "platform/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct Block {
  std::string before;
  bool zero_after = false;
};
std::vector<Block> g_blocks;
std::string g_pending;

void record(std::span<const std::byte> block, bool wiped) {
  if (!wiped) {
    g_pending.assign(reinterpret_cast<const char*>(block.data()), block.size());
    return;
  }
  bool zero = true;
  for (const std::byte b : block) zero = zero && b == std::byte{0};
  g_blocks.push_back({g_pending, zero});
}

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_blocks.clear();
    watch_releases(&record);
  }
  void TearDown() override { watch_releases(nullptr); }
};

// Every block that ever held the secret is wiped, the ones a growing buffer left behind too.
TEST_F(SecretTest, WipesEveryBlockItLeaves) {
  {
    Secret secret;
    for (int i = 0; i < 100; ++i) secret.append("password");
    EXPECT_EQ(secret.size(), 800u);
  }
  ASSERT_GE(g_blocks.size(), 3u);  // several moves while growing, then the last block
  for (const auto& block : g_blocks) {
    EXPECT_TRUE(block.zero_after);
    EXPECT_TRUE(block.before.starts_with("password"));
  }
}

// `clear` hands the whole capacity back wiped, the spare tail beyond the length included.
TEST_F(SecretTest, ClearWipesTheWholeCapacity) {
  Secret secret;
  secret.reserve(64);
  secret.append("token");
  secret.clear();
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_EQ(g_blocks[0].before.size(), 64u);
  EXPECT_TRUE(g_blocks[0].before.starts_with("token"));
  EXPECT_TRUE(g_blocks[0].zero_after);
}

// A move hands the block over: no second copy is made and the source is left empty.
TEST_F(SecretTest, MovesWithoutCopying) {
  Secret first("abc");
  Secret second(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.view(), "abc");
  EXPECT_TRUE(g_blocks.empty());
  second = Secret("defg");
  ASSERT_EQ(g_blocks.size(), 1u);  // the old "abc" block
  EXPECT_EQ(g_blocks[0].before, "abc");
}

}  // namespace
}  // namespace platform
