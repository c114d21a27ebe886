// The Windows side of the secret wipes: the vector-register wipe must clear what a returned
// function may have left (the registers the calling convention lets it clobber) and keep what
// the convention says is the caller's (the low halves of xmm6-xmm15), or it would break every
// caller that keeps a value there.
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

TEST(WindowsSecret, VectorWipeClearsTheVolatileRegistersAndKeepsTheCallers) {
  alignas(16) static const std::array<std::uint8_t, 16> pattern = {
      0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0xF0, 0x0F,
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  alignas(16) std::array<std::array<std::uint8_t, 16>, 8> after{};
  void (*const wipe_call)() noexcept = &wipe_vector_registers;
  // The registers are filled, the wipe called and the registers read in one statement, so that
  // no code of the compiler's runs in between. The call keeps the convention: a 16-byte aligned
  // stack with 32 bytes of shadow space.
  __asm__ __volatile__(
      "movdqa (%[in]), %%xmm0\n\t"
      "movdqa (%[in]), %%xmm1\n\t"
      "movdqa (%[in]), %%xmm2\n\t"
      "movdqa (%[in]), %%xmm3\n\t"
      "movdqa (%[in]), %%xmm4\n\t"
      "movdqa (%[in]), %%xmm5\n\t"
      "movdqa (%[in]), %%xmm6\n\t"
      "movdqa (%[in]), %%xmm15\n\t"
      "mov %%rsp, %%rbx\n\t"
      "and $-16, %%rsp\n\t"
      "sub $32, %%rsp\n\t"
      "call *%[fn]\n\t"
      "mov %%rbx, %%rsp\n\t"
      "movdqu %%xmm0, 0(%[out])\n\t"
      "movdqu %%xmm1, 16(%[out])\n\t"
      "movdqu %%xmm2, 32(%[out])\n\t"
      "movdqu %%xmm3, 48(%[out])\n\t"
      "movdqu %%xmm4, 64(%[out])\n\t"
      "movdqu %%xmm5, 80(%[out])\n\t"
      "movdqu %%xmm6, 96(%[out])\n\t"
      "movdqu %%xmm15, 112(%[out])"
      :
      : [in] "r"(pattern.data()), [out] "r"(after.data()), [fn] "r"(wipe_call)
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "rbx", "xmm0", "xmm1", "xmm2", "xmm3",
        "xmm4", "xmm5", "xmm6", "xmm15", "memory", "cc");
  const std::array<std::uint8_t, 16> zero{};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i], zero) << "xmm" << i;
  EXPECT_EQ(after[6], pattern) << "xmm6 is the caller's";
  EXPECT_EQ(after[7], pattern) << "xmm15 is the caller's";
}

TEST(WindowsSecret, WipeAndMallocSizeCoverTheWholeBlock) {
  auto* block = static_cast<std::uint8_t*>(std::malloc(100));
  ASSERT_NE(block, nullptr);
  const std::size_t size = malloc_size(block);
  EXPECT_GE(size, 100U);
  std::memset(block, 0xAB, size);
  wipe(block, size);
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
  std::free(block);
}

}  // namespace
}  // namespace platform
