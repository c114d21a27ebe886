// Wiping memory with explicit_bzero, which the compiler keeps even before a free; the vector
// registers by zeroing each one the processor has (the shared part clears zmm16-zmm31, this side
// the first sixteen); keeping out of core dumps with prctl and the core size limit.
#include "platform/secret.h"

#include <malloc.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/side.h"

namespace platform {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

std::size_t malloc_size(void* block) noexcept { return ::malloc_usable_size(block); }

// Every vector register is the caller's to save under this system's calling convention, so all
// of the first sixteen are cleared, at the widest the processor has.
void side::wipe_first_vector_registers(side::VectorUnit unit) noexcept {
#if defined(__x86_64__)
  switch (unit) {
    case side::VectorUnit::Avx512:
      // The whole of each register; vzeroupper then leaves the clean state SSE code expects.
      __asm__ __volatile__(
          "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
          "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
          "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
          "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
          "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
          "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
          "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
          "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"
          "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"
          "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"
          "vpxord %%zmm10, %%zmm10, %%zmm10\n\t"
          "vpxord %%zmm11, %%zmm11, %%zmm11\n\t"
          "vpxord %%zmm12, %%zmm12, %%zmm12\n\t"
          "vpxord %%zmm13, %%zmm13, %%zmm13\n\t"
          "vpxord %%zmm14, %%zmm14, %%zmm14\n\t"
          "vpxord %%zmm15, %%zmm15, %%zmm15\n\t"
          "vzeroupper" ::
              : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
      return;
    case side::VectorUnit::Avx:
      __asm__ __volatile__("vzeroall" ::
                               : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                                 "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                                 "xmm15");
      return;
    case side::VectorUnit::Sse:
      __asm__ __volatile__(
          "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
          "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
          "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
          "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
          "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
          "pxor %%xmm15, %%xmm15" ::
              : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
      return;
  }
#else
  (void)unit;
#endif
}

// The hard limit stays as it was: lowering it could not be undone without privileges, and the
// flag is what keeps the kernel from dumping.
bool keep_out_of_core_dumps() noexcept {
  rlimit limit{};
  bool limited = ::getrlimit(RLIMIT_CORE, &limit) == 0;
  limit.rlim_cur = 0;
  limited = limited && ::setrlimit(RLIMIT_CORE, &limit) == 0;
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

}  // namespace platform
