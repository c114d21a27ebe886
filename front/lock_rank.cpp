// The debug builds' record of the locks each thread holds; see lock_rank.h.
#include "front/lock_rank.h"

#ifndef NDEBUG

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace front::lock_rank {
namespace {

// How many locks of each rank the calling thread holds. A plain array: a thread_local with a
// destructor is unsafe in the statically linked Windows build, where the thread's emulated
// thread-local block can be freed before the destructors of its objects run at the thread's
// exit, and a vector's destructor then frees freed memory. An array has nothing to destroy.
using Held = std::array<std::uint32_t, kRanks>;

Held& held() {
  thread_local Held counts{};
  return counts;
}

std::string_view name(Rank rank) { return kNames[static_cast<std::size_t>(rank)]; }

}  // namespace

void check_take(Rank rank) {
  const Held& counts = held();
  for (std::size_t h = 0; h < kRanks; ++h) {
    if (counts[h] == 0 || may_nest(static_cast<Rank>(h), rank)) continue;
    std::fputs(fmt::format("lock order broken: {} is taken while {} is held\n", name(rank),
                           name(static_cast<Rank>(h)))
                   .c_str(),
               stderr);
    std::abort();
  }
}

void note_held(Rank rank) { ++held()[static_cast<std::size_t>(rank)]; }

// A release with no take noted (which a Mutex cannot make) leaves the count at zero.
void note_released(Rank rank) {
  auto& count = held()[static_cast<std::size_t>(rank)];
  if (count > 0) --count;
}

}  // namespace front::lock_rank

#endif
