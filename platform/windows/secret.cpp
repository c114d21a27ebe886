// Wiping memory with SecureZeroMemory, which the compiler keeps even before a free; the stack
// below the caller through an area taken with alloca, as on every system.
//
// The vector registers need a design of their own here. Under the Windows x64 calling
// convention the low 128 bits of xmm6-xmm15 belong to the caller: a function that uses them
// saves them on its stack first and restores them before it returns. So:
// - What a function that has returned left in xmm6-xmm15 is gone: its caller's values were
//   put back. The copies it saved lie in its stack frame, below the caller's, which the
//   stack wipe of `wipe_traces` covers.
// - What it may have left is in the registers the convention lets it clobber: xmm0-xmm5, the
//   upper halves of ymm0-ymm15 (and of zmm0-zmm15), and all of zmm16-zmm31.
// The shared part of the wipe clears zmm16-zmm31; the function below clears the rest of those
// and nothing else. Clearing xmm6-xmm15 as well would make the compiler save and restore them
// around it (leaving the values on the stack and putting them back), or, written to escape
// that, break every caller that keeps a value there. The asm statements name only the volatile
// registers, and neither this function nor the shared one uses others, so no prologue spills
// a register to the stack.
#include <malloc.h>

#include "platform/secret.h"
#include "platform/side.h"
#include "platform/windows/system.h"

namespace platform {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

std::size_t malloc_size(void* block) noexcept { return block == nullptr ? 0 : ::_msize(block); }

void side::wipe_first_vector_registers(side::VectorUnit unit) noexcept {
#if defined(__x86_64__)
  switch (unit) {
    case side::VectorUnit::Avx512:
    case side::VectorUnit::Avx:
      // A VEX-encoded write of an xmm register clears the rest of its ymm and zmm; vzeroupper
      // clears the upper bits of the first sixteen while keeping the low halves of xmm6-xmm15,
      // which are the caller's.
      __asm__ __volatile__(
          "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"
          "vpxor %%xmm1, %%xmm1, %%xmm1\n\t"
          "vpxor %%xmm2, %%xmm2, %%xmm2\n\t"
          "vpxor %%xmm3, %%xmm3, %%xmm3\n\t"
          "vpxor %%xmm4, %%xmm4, %%xmm4\n\t"
          "vpxor %%xmm5, %%xmm5, %%xmm5\n\t"
          "vzeroupper" ::
              : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
      return;
    case side::VectorUnit::Sse:
      __asm__ __volatile__(
          "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
          "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5" ::
              : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
      return;
  }
#else
  (void)unit;
#endif
}

// Windows has no per-process switch that keeps a crash out of every dump: Windows Error
// Reporting collects dumps by the user's and the machine's settings. What the process can do
// alone is not offer one itself (no fault dialog that invites a report); that is done, and the
// answer is false, so that a caller knows the promise does not hold here.
bool keep_out_of_core_dumps() noexcept {
  ::SetErrorMode(::GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  return false;
}

}  // namespace platform
