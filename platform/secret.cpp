// What the secret wipes of every system share: the watch on released blocks, and the frame of
// the vector-register wipe. The sixteen registers only AVX-512 has (zmm16-zmm31) belong to no
// caller under any calling convention here, so they are cleared in this file; what may be
// cleared of the first sixteen depends on the convention, and the system's side does that.
#include <atomic>

#include "platform/secret.h"
#include "platform/side.h"

namespace platform {
namespace {

std::atomic<ReleaseWatch> g_watch{nullptr};

}  // namespace

// Never inlined, so that no code of a caller keeps a value in a register across it.
__attribute__((noinline)) void wipe_vector_registers() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) {
    // Named by number, not in the clobbers: this file is built without AVX-512, and nothing
    // after the call relies on these registers.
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
        "vpxord %%zmm31, %%zmm31, %%zmm31" ::);
    side::wipe_first_vector_registers(side::VectorUnit::Avx512);
  } else if (__builtin_cpu_supports("avx")) {
    side::wipe_first_vector_registers(side::VectorUnit::Avx);
  } else {
    side::wipe_first_vector_registers(side::VectorUnit::Sse);
  }
#endif
}

void watch_releases(ReleaseWatch watch) noexcept { g_watch.store(watch); }

void report_release(const void* data, std::size_t size, bool wiped) noexcept {
  if (auto watch = g_watch.load(); watch != nullptr && data != nullptr) {
    watch({static_cast<const std::byte*>(data), size}, wiped);
  }
}

}  // namespace platform
