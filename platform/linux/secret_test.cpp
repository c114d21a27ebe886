#include "platform/secret.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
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

// Reads 32 bytes of the stack below the caller's frame, where an earlier callee's frame lay;
// inline and without calls (no member function either), since a call would put its own frame
// there first.
#define READ_STACK(at, out)                                        \
  do {                                                             \
    const auto* from = reinterpret_cast<const volatile char*>(at); \
    for (std::size_t i = 0; i < 32; ++i) (out)[i] = from[i];       \
  } while (false)

constexpr char kPattern[33] = "secret-pattern-0123456789abcdefg";

// Leaves the pattern in a frame of its own that returns; gives where it lay.
__attribute__((noinline)) std::uintptr_t leave_on_stack() {
  volatile char frame[32] = {};
  for (std::size_t i = 0; i < 32; ++i) frame[i] = kPattern[i];
  return reinterpret_cast<std::uintptr_t>(&frame[0]);
}

// What lay where a returned call's frame was, before and after the wipe. The reads go below this
// function's own frame, into memory the sanitizer keeps poisoned for frames and allocations that
// have ended, so they go unchecked.
struct Traces {
  char left_there[32];  // plain arrays: an operator call would put its own frame there
  char after_wipe[32];
};
__attribute__((noinline, no_sanitize("address"))) Traces leave_and_wipe() {
  Traces traces{};
  const std::uintptr_t left = leave_on_stack();
  READ_STACK(left, traces.left_there);
  (void)leave_on_stack();
  wipe_traces(64 * 1024);
  READ_STACK(left, traces.after_wipe);
  return traces;
}

TEST(WipeTraces, ClearsTheFramesOfReturnedCalls) {
  const Traces traces = leave_and_wipe();
  EXPECT_EQ(std::string(traces.left_there, 32), std::string(kPattern, 32));
  EXPECT_EQ(std::string(traces.after_wipe, 32), std::string(32, '\0'));
}

#if defined(__x86_64__)
// The last of the 32 vector registers of AVX-512: code built without AVX-512 never touches it,
// so what is put there stays until something clears it.
__attribute__((noinline)) void load_last_vector_register(const std::array<char, 64>& bytes) {
  __asm__ __volatile__("vmovdqu64 (%0), %%zmm31" : : "r"(bytes.data()) : "memory");
}
__attribute__((noinline)) std::array<char, 64> read_last_vector_register() {
  std::array<char, 64> out{};
  __asm__ __volatile__("vmovdqu64 %%zmm31, (%0)" : : "r"(out.data()) : "memory");
  return out;
}

TEST(WipeTraces, ClearsTheVectorRegisters) {
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "the processor has no AVX-512";
  std::array<char, 64> bytes{};
  std::memcpy(bytes.data(), kPattern, 32);
  load_last_vector_register(bytes);
  ASSERT_EQ(read_last_vector_register(), bytes);
  wipe_traces(4096);
  EXPECT_EQ(read_last_vector_register(), (std::array<char, 64>{}));
}
#endif

// Run in a process of its own (the test program would otherwise stay out of core dumps for all
// later tests): the call takes, and the kernel then reports the process as not dumpable.
TEST(KeepOutOfCoreDumps, MakesTheProcessUndumpable) {
  const int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool kept = keep_out_of_core_dumps();
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    ::_exit(kept && ::prctl(PR_GET_DUMPABLE) == 0 && limit.rlim_cur == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace platform
