#include "platform/host.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// The cores of a thread narrowed to one: the computer's count would be wrong here.
TEST(UsableCores, FollowsTheThreadsAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::host::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned narrowed = 0;
  unsigned two = 0;
  std::jthread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    narrowed = platform::host::usable_cores();
    // A set of two, where the process may run on two.
    cpu_set_t pair = one;
    for (int cpu = first + 1; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &pair);
        break;
      }
    }
    if (CPU_COUNT(&pair) == 2 && ::sched_setaffinity(0, sizeof pair, &pair) == 0) {
      two = platform::host::usable_cores();
    }
  }).join();
  EXPECT_EQ(narrowed, 1U);
  if (CPU_COUNT(&all) >= 2) {
    EXPECT_EQ(two, 2U);
  }
}

}  // namespace
