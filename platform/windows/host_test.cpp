// The usable cores on Windows follow the calling thread's affinity, not the computer's count.
#include "platform/host.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <thread>

#include "platform/windows/system.h"

namespace {

// Compares the reported core count with the process's affinity mask, then narrows a scratch thread
// to one core and, where available, two, expecting the count to follow.
TEST(WindowsUsableCores, FollowTheThreadsAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  ASSERT_NE(process, 0U);
  EXPECT_EQ(platform::host::usable_cores(),
            static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process))));

  const DWORD_PTR first = process & (~process + 1);  // the lowest core the process may use
  const DWORD_PTR rest = process & ~first;
  // With process 0b1100, first is 0b0100, rest 0b1000 and pair 0b1100; a single-core mask leaves
  // rest 0, so pair equals first.
  const DWORD_PTR pair = first | (rest & (~rest + 1));
  unsigned narrowed = 0, two = 0;
  bool set = false;
  // The narrowing ends with this thread, leaving the test runner's affinity untouched; join makes
  // the results readable.
  std::thread([&] {
    if (::SetThreadAffinityMask(::GetCurrentThread(), first) == 0) return;
    narrowed = platform::host::usable_cores();
    if (pair != first && ::SetThreadAffinityMask(::GetCurrentThread(), pair) != 0) {
      two = platform::host::usable_cores();
    }
    set = true;
  }).join();
  ASSERT_TRUE(set) << "the system refused to narrow a thread's affinity";
  EXPECT_EQ(narrowed, 1U);
  if (pair != first) {
    EXPECT_EQ(two, 2U);
  }
}

}  // namespace
