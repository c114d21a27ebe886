// A value that only its own mutex reaches: `Front` keeps each separately locked value in one of
// these, so the lock and what it guards can never be taken apart. Each carries its rank in the
// front's lock order (lock_rank.h), which debug builds check at every take.
//
// A mutex whose holder stopped abnormally stays usable with its value unchanged: there is no
// poisoning here, and no operation leaves a value half-written.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "front/lock_rank.h"

namespace front {

template <class T>
class Guarded {
 public:
  // The value while the lock is held; the lock goes with the handle.
  class Locked {
   public:
    Locked(std::unique_lock<lock_rank::Mutex> lock, T& value)
        : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<lock_rank::Mutex> lock_;
    T* value_;
  };

  explicit Guarded(lock_rank::Rank rank) : mutex_(rank) {}
  Guarded(lock_rank::Rank rank, T value) : mutex_(rank), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(std::unique_lock(mutex_), value_); }
  // None when another thread holds the lock.
  [[nodiscard]] std::optional<Locked> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), value_);
  }

  // A copy taken under the lock, which is released before the copy is used.
  [[nodiscard]] T get() {
    std::scoped_lock lock(mutex_);
    return value_;
  }
  // Replaces the value; the old one ends after the lock is released.
  void set(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    lock.unlock();
  }

 private:
  lock_rank::Mutex mutex_;
  T value_{};
};

}  // namespace front
