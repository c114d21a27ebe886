// Ranks of the front's locks, and the check that every nested take keeps the lock order written
// at the top of front.h.
//
// Each lock of `Front` carries its rank. A thread that takes a lock while it holds others may do
// so only when the order leads from every lock it holds to the one it takes (an edge of `kOrder`
// or a path of them). The order is a table here and its closure is computed when compiling, which
// also proves it has no cycle. Debug builds keep, per thread, the ranks it holds and abort with
// both names at the first take that breaks the order, before it waits; release builds keep
// nothing and check nothing. A try that does not wait cannot close a cycle and is not checked,
// but what it took counts as held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "front/thread_safety.h"

namespace front::lock_rank {

enum class Rank : std::uint8_t {
  kUpdatePublished,  // updater.download_.published: when the update download's last view went out
  kFolder,           // work.folder_lock_
  kAccount,          // account.lock_
  kLast,             // last
  kState,            // state
  kBuild,            // slots.build
  kEarlierInstance,  // work.earlier_instance_
  kGameRoot,         // slots.game_root
  kAccountsUrl,      // account.accounts_url_
  kSession,          // account.session_
  kTelegramLink,     // account.telegram_link_
  kLastWork,         // work.last_work_
  kMeter,            // a work's speed meter
  kWaitingReport,    // work.waiting_report_
  // Taken alone.
  kCatalog,
  kVideoTried,
  kVideoJob,
  kLastSessionCheck,
  kRegisteredAccount,
  kCatalogUpdateUrls,
  kAskedUpdateUrls,
  kUpdateSize,
  kUpdateMeter,
  kUpdateNewer,
  kLinkWait,
  kCount,
};

inline constexpr std::size_t kRanks = static_cast<std::size_t>(Rank::kCount);

inline constexpr std::array<std::string_view, kRanks> kNames = {
    "updater.download_.published",
    "work.folder_lock_",
    "account.lock_",
    "last",
    "state",
    "slots.build",
    "work.earlier_instance_",
    "slots.game_root",
    "account.accounts_url_",
    "account.session_",
    "account.telegram_link_",
    "work.last_work_",
    "a speed meter",
    "work.waiting_report_",
    "background.catalog_",
    "background.video_tried_",
    "background.video_job_",
    "account.last_session_check_",
    "account.registered_account_",
    "updater.catalog_urls_",
    "updater.asked_urls_",
    "updater.download_.size",
    "updater.download_.meter",
    "updater.download_.newer",
    "account.link_wait_",
};

// A thread that holds `held` may take `taken`.
struct Nesting {
  Rank held;
  Rank taken;
};

// The lock order, edge by edge; front.h writes the same order for the reader.
inline constexpr Nesting kOrder[] = {
    {Rank::kUpdatePublished, Rank::kLast}, {Rank::kLast, Rank::kState},
    {Rank::kFolder, Rank::kLast},          {Rank::kFolder, Rank::kState},
    {Rank::kFolder, Rank::kBuild},         {Rank::kFolder, Rank::kEarlierInstance},
    {Rank::kFolder, Rank::kGameRoot},      {Rank::kFolder, Rank::kAccount},
    {Rank::kFolder, Rank::kTelegramLink},  {Rank::kFolder, Rank::kLastWork},
    {Rank::kAccount, Rank::kAccountsUrl},  {Rank::kAccount, Rank::kSession},
    {Rank::kAccount, Rank::kState},        {Rank::kState, Rank::kSession},
    {Rank::kState, Rank::kGameRoot},       {Rank::kState, Rank::kEarlierInstance},
    {Rank::kState, Rank::kTelegramLink},   {Rank::kState, Rank::kMeter},
    {Rank::kState, Rank::kWaitingReport},
};

using Table = std::array<std::array<bool, kRanks>, kRanks>;

// The order's edges and every path along them.
constexpr Table closure() {
  Table may{};
  for (const Nesting& n : kOrder) {
    may[static_cast<std::size_t>(n.held)][static_cast<std::size_t>(n.taken)] = true;
  }
  for (std::size_t k = 0; k < kRanks; ++k) {
    for (std::size_t i = 0; i < kRanks; ++i) {
      for (std::size_t j = 0; j < kRanks; ++j) {
        if (may[i][k] && may[k][j]) may[i][j] = true;
      }
    }
  }
  return may;
}

inline constexpr Table kMayNest = closure();

constexpr bool acyclic() {
  for (std::size_t i = 0; i < kRanks; ++i) {
    if (kMayNest[i][i]) return false;
  }
  return true;
}
static_assert(acyclic(), "the lock order has a cycle");

[[nodiscard]] constexpr bool may_nest(Rank held, Rank taken) {
  return kMayNest[static_cast<std::size_t>(held)][static_cast<std::size_t>(taken)];
}

#ifndef NDEBUG
// Aborts, naming both locks, when the calling thread holds a lock that may not nest `rank`.
void check_take(Rank rank);
// The calling thread now holds, or no longer holds, a lock of `rank`.
void note_held(Rank rank);
void note_released(Rank rank);
#else
inline void check_take(Rank) {}
inline void note_held(Rank) {}
inline void note_released(Rank) {}
#endif

// A mutex with a rank; it meets the standard's Lockable, so the standard's locks take it. It is a
// capability to clang's thread-safety analysis, which sees a take where `lock` or `try_lock` is
// called by name (the standard's lock holders are not annotated in libstdc++).
class CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex(Rank rank) : rank_(rank) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    check_take(rank_);
    mutex_.lock();
    note_held(rank_);
  }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    note_held(rank_);
    return true;
  }
  void unlock() RELEASE() {
    note_released(rank_);
    mutex_.unlock();
  }
  [[nodiscard]] Rank rank() const { return rank_; }

 private:
  std::mutex mutex_;
  const Rank rank_;
};

// Holds a `Mutex` for its own lifetime, as std::scoped_lock does, but where clang's analysis sees
// the take: its order against the locks held around it is checked, and a function that needs the
// lock (REQUIRES) may be called under it.
class SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Hold() RELEASE() { mutex_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace front::lock_rank
