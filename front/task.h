// The front's threads and its one work at a time.
//
// `ThreadEnd` tells when a thread has ended: the thread keeps its own reference and marks it as
// the last thing it does, after which it touches nothing else.
//
// `Task` is a thread that runs at most once at a time: a start while one runs starts nothing.
// Its body gets a stop token and may let the next start in before it returns (`Run::release`),
// for a body that still has a step to take after its result is in place; otherwise the slot is
// freed when the body returns, and then its end is marked. The body's captures are gone before
// the mark, so whoever waits for the end knows that nothing of the body is left.
//
// `WorkSlot` is the one work at a time (an install, a play, a close of an earlier game, a
// self-update put in place): `try_hold` takes it unless it is taken, `hold` waits for it. The
// holder frees it with `Hold::release`, which then runs the after-work step (a quit or a sign-out
// the player confirmed meanwhile), so no holder can forget that step; a hold dropped unreleased
// releases the same way. A holder that hands the program over keeps the slot (`Hold::keep`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/thread.h"

namespace front {

class ThreadEnd {
 public:
  void mark();
  [[nodiscard]] bool ended() const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ended_ = false;
};

class Task {
  struct Shared;

 public:
  // What a run of the body gets.
  class Run {
   public:
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    [[nodiscard]] std::stop_token stop_token() const { return stop_; }
    // Lets the next start in from here on. Once; later calls do nothing.
    void release();

   private:
    friend class Task;
    Run(std::shared_ptr<Shared> shared, std::stop_token stop)
        : shared_(std::move(shared)), stop_(std::move(stop)) {}
    std::shared_ptr<Shared> shared_;
    std::stop_token stop_;
    bool released_ = false;
  };
  using Body = std::function<void(Run&)>;

  Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts `body` on a thread named `name` unless a run holds the task: true when it started,
  // false when one runs, the system's text when it refused the thread (the task is free again and
  // the body never ran).
  [[nodiscard]] std::expected<bool, std::string> start(platform::thread::Threads& threads,
                                                       std::string_view name, Body body);
  // A run holds the task.
  [[nodiscard]] bool running() const;
  // Asks the last run to stop; its body reads the token.
  void request_stop();
  // The end of the last run started; null before the first.
  [[nodiscard]] std::shared_ptr<const ThreadEnd> last_end() const;

 private:
  std::shared_ptr<Shared> shared_;
};

class WorkSlot {
 public:
  // `taken` is the slot's bit (read by whoever only asks whether a work runs); `after_work` runs
  // after every release and tells whether the program is quitting.
  WorkSlot(std::atomic<bool>& taken, std::function<bool()> after_work)
      : taken_(taken), after_work_(std::move(after_work)) {}
  WorkSlot(const WorkSlot&) = delete;
  WorkSlot& operator=(const WorkSlot&) = delete;

  class Hold {
   public:
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (slot_ != nullptr) (void)release();
    }
    // Frees the slot, then runs the after-work step; true when the program is quitting.
    bool release();
    // The slot stays taken for the rest of the process: the program is being handed over.
    void keep() { slot_ = nullptr; }

   private:
    friend class WorkSlot;
    explicit Hold(WorkSlot& slot) : slot_(&slot) {}
    WorkSlot* slot_;
  };

  // The slot, unless it is taken.
  [[nodiscard]] std::optional<Hold> try_hold();
  // The slot, once it is free.
  [[nodiscard]] Hold hold();
  [[nodiscard]] bool busy() const { return taken_.load(); }

 private:
  std::atomic<bool>& taken_;
  std::function<bool()> after_work_;
  std::mutex mutex_;  // only for the wait of `hold`; taken alone
  std::condition_variable freed_;
};

}  // namespace front
