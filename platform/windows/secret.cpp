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
// The function below clears exactly those and nothing else. Clearing xmm6-xmm15 as well would
// make the compiler save and restore them around it (leaving the values on the stack and
// putting them back), or, written to escape that, break every caller that keeps a value there.
// The asm statements name only the volatile registers, and the function uses no others, so
// no prologue spills a register to the stack.
#include <malloc.h>

#include <atomic>

#include "platform/secret.h"
#include "platform/windows/system.h"

namespace platform {
namespace {

std::atomic<ReleaseWatch> g_watch{nullptr};

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

std::size_t malloc_size(void* block) noexcept { return block == nullptr ? 0 : ::_msize(block); }

__attribute__((noinline)) void wipe_vector_registers() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) {
    // Named by number, not in the clobbers: this file is built without AVX-512, and nothing
    // after the call relies on these registers. A VEX-encoded write of an xmm register clears
    // the rest of its ymm and zmm; vzeroupper clears the upper bits of the first sixteen
    // while keeping the low halves of xmm6-xmm15, which are the caller's.
    __asm__ __volatile__(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
        "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
        "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
        "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
        "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
        "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
        "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
        "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
        "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
        "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"
        "vpxor %%xmm1, %%xmm1, %%xmm1\n\t"
        "vpxor %%xmm2, %%xmm2, %%xmm2\n\t"
        "vpxor %%xmm3, %%xmm3, %%xmm3\n\t"
        "vpxor %%xmm4, %%xmm4, %%xmm4\n\t"
        "vpxor %%xmm5, %%xmm5, %%xmm5\n\t"
        "vzeroupper" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
  } else if (__builtin_cpu_supports("avx")) {
    __asm__ __volatile__(
        "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"
        "vpxor %%xmm1, %%xmm1, %%xmm1\n\t"
        "vpxor %%xmm2, %%xmm2, %%xmm2\n\t"
        "vpxor %%xmm3, %%xmm3, %%xmm3\n\t"
        "vpxor %%xmm4, %%xmm4, %%xmm4\n\t"
        "vpxor %%xmm5, %%xmm5, %%xmm5\n\t"
        "vzeroupper" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
  } else {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
  }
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

void watch_releases(ReleaseWatch watch) noexcept { g_watch.store(watch); }

void report_release(const void* data, std::size_t size, bool wiped) noexcept {
  if (auto watch = g_watch.load(); watch != nullptr && data != nullptr) {
    watch({static_cast<const std::byte*>(data), size}, wiped);
  }
}

}  // namespace platform
