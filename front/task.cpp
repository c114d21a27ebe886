// The front's threads and its work slot; see task.h.
#include "front/task.h"

#include <utility>

namespace front {

// --- ThreadEnd -----------------------------------------------------------------------------

void ThreadEnd::mark() {
  std::scoped_lock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool ThreadEnd::ended() const {
  std::scoped_lock lock(mutex_);
  return ended_;
}

void ThreadEnd::wait() const {
  std::unique_lock lock(mutex_);
  // Returns at once when the end was marked earlier, and sleeps again after a spurious wakeup.
  changed_.wait(lock, [&] { return ended_; });
}

// --- Task ------------------------------------------------------------------------------------

struct Task::Shared {
  std::atomic<bool> running{false};
  std::mutex mutex;  // over the two below; taken alone
  std::stop_source stop;
  // Null until the first start, and so is what `last_end` returns.
  std::shared_ptr<ThreadEnd> end;
};

// Shared with the thread's closure, so a run can still clear the flag after the Task is gone.
Task::Task() : shared_(std::make_shared<Shared>()) {}

void Task::Run::release() {
  // A body may release early and `start` releases again after it. Without this guard the second
  // call could clear the flag of a newer run.
  if (std::exchange(released_, true)) return;
  shared_->running.store(false);
}

std::expected<bool, std::string> Task::start(platform::thread::Threads& threads,
                                             std::string_view name, Body body) {
  if (shared_->running.exchange(true)) return false;
  auto end = std::make_shared<ThreadEnd>();
  std::stop_source stop;
  {
    std::scoped_lock lock(shared_->mutex);
    // Each run gets a fresh source, so a stop asked of an earlier run does not reach this one.
    shared_->stop = stop;
    shared_->end = end;
  }
  auto started = threads.start(
      name, [shared = shared_, token = stop.get_token(), end, body = std::move(body)]() mutable {
        {
          Run run(shared, token);
          body(run);
          run.release();
        }
        // What the body captured (often the front itself) ends before the end is told.
        body = nullptr;
        end->mark();
      });
  if (!started) {
    shared_->running.store(false);
    // `last_end` may already have handed this end to a waiter, who would otherwise wait forever.
    end->mark();
    return std::unexpected(std::move(started.error()));
  }
  return true;
}

bool Task::running() const { return shared_->running.load(); }

void Task::request_stop() {
  std::scoped_lock lock(shared_->mutex);
  shared_->stop.request_stop();
}

std::shared_ptr<const ThreadEnd> Task::last_end() const {
  std::scoped_lock lock(shared_->mutex);
  return shared_->end;
}

// --- WorkSlot --------------------------------------------------------------------------------

std::optional<WorkSlot::Hold> WorkSlot::try_hold() {
  if (taken_.exchange(true)) return std::nullopt;
  return Hold(*this);
}

WorkSlot::Hold WorkSlot::hold() {
  std::unique_lock lock(mutex_);
  // The test itself takes the slot: an old value of false means it is now ours. Of the waiters
  // woken together one wins and the others sleep again.
  freed_.wait(lock, [&] { return !taken_.exchange(true); });
  return Hold(*this);
}

bool WorkSlot::Hold::release() {
  // Emptying the pointer first makes a second release do nothing and return false.
  WorkSlot* slot = std::exchange(slot_, nullptr);
  if (slot == nullptr) return false;
  {
    // Under the wait's mutex, so a waiter between its test and its sleep cannot miss it.
    std::scoped_lock lock(slot->mutex_);
    slot->taken_.store(false);
  }
  slot->freed_.notify_all();
  // Called with the slot free and the mutex unlocked, so it can take the slot itself.
  return slot->after_work_();
}

}  // namespace front
