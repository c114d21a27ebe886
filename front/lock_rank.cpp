// The debug builds' record of the locks each thread holds; see lock_rank.h.
#include "front/lock_rank.h"

#ifndef NDEBUG

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace front::lock_rank {
namespace {

// The ranks the calling thread holds, in the order it took them.
std::vector<Rank>& held() {
  thread_local std::vector<Rank> ranks;
  return ranks;
}

std::string_view name(Rank rank) { return kNames[static_cast<std::size_t>(rank)]; }

}  // namespace

void check_take(Rank rank) {
  for (const Rank h : held()) {
    if (may_nest(h, rank)) continue;
    std::fputs(fmt::format("lock order broken: {} is taken while {} is held\n", name(rank), name(h))
                   .c_str(),
               stderr);
    std::abort();
  }
}

void note_held(Rank rank) { held().push_back(rank); }

void note_released(Rank rank) {
  auto& ranks = held();
  // Locks are mostly released in the reverse order of their takes, not always.
  if (const auto it = std::find(ranks.rbegin(), ranks.rend(), rank); it != ranks.rend()) {
    ranks.erase(std::next(it).base());
  }
}

}  // namespace front::lock_rank

#endif
