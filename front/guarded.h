// A value that only its own mutex reaches: `Front` keeps each separately locked value in one of
// these, so the lock and what it guards can never be taken apart. Each carries its rank in the
// front's lock order (lock_rank.h), which debug builds check at every take.
//
// A mutex whose holder stopped abnormally stays usable with its value unchanged: there is no
// poisoning here, and no operation leaves a value half-written.
//
// To clang's thread-safety analysis (thread_safety.h) a `Guarded` is itself the lock, so a member
// that holds one can carry the lock order (`Guarded<B> b ACQUIRED_AFTER(a);`) and a function can
// require it held (`REQUIRES(state)`); `Locked` is a scoped lock. The analysis checks the order
// where a `lock()` is taken while another is held in the same function body. It does not see the
// takes inside `get` and `set` (they are checked only for a lock the caller already holds), nor
// a lock taken by `try_lock`, nor a reference to the value kept past its handle.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "front/lock_rank.h"
#include "front/thread_safety.h"

namespace front {

template <class T>
class CAPABILITY("mutex") Guarded {
 public:
  // The value while the lock is held; the lock goes with the handle.
  class SCOPED_CAPABILITY Locked {
   public:
    // Moving a handle keeps the lock held, but the analysis does not follow it to the new one.
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;
    ~Locked() RELEASE() = default;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    // Waits for `guarded`'s lock.
    explicit Locked(Guarded& guarded) ACQUIRE(guarded)
        : lock_(guarded.mutex_), value_(&guarded.value_) {}
    // Keeps `lock`, `guarded`'s lock, which a try took.
    Locked(Guarded& guarded, std::unique_lock<lock_rank::Mutex> lock) REQUIRES(guarded)
        : lock_(std::move(lock)), value_(&guarded.value_) {}

    std::unique_lock<lock_rank::Mutex> lock_;
    T* value_;
  };

  explicit Guarded(lock_rank::Rank rank) : mutex_(rank) {}
  Guarded(lock_rank::Rank rank, T value) : mutex_(rank), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() ACQUIRE() { return Locked(*this); }
  // None when another thread holds the lock. The analysis cannot follow a lock inside an
  // optional, so it does not count this one as held.
  [[nodiscard]] std::optional<Locked> try_lock() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(*this, std::move(lock));
  }

  // A copy taken under the lock, which is released before the copy is used.
  [[nodiscard]] T get() EXCLUDES(this) { return *Locked(*this); }
  // Replaces the value; the old one ends after the lock is released.
  void set(T value) EXCLUDES(this) {
    {
      const Locked locked(*this);
      std::swap(*locked, value);
    }
  }

 private:
  lock_rank::Mutex mutex_;
  T value_ GUARDED_BY(this){};
};

}  // namespace front
