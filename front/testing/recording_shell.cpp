/*
 * Keeps what the front asks of its window in lists behind one mutex, and hands out copies, so a
 * test can read them while other threads still add to them.
 */
#include "front/testing/recording_shell.h"

#include <utility>

namespace front::testing {

void RecordingShell::emit(const View& view) {
  std::function<void(const View&)> hook;
  {
    std::scoped_lock lock(mutex_);
    // The hook is copied out and called without the lock, so it may call this object's own methods
    // without deadlock. The view is added only after the hook returns.
    hook = hook_;
  }
  if (hook) hook(view);
  std::scoped_lock lock(mutex_);
  views_.push_back(view);
}

void RecordingShell::window(std::uint8_t code) {
  std::scoped_lock lock(mutex_);
  windows_.push_back(code);
}

std::expected<void, NotOpened> RecordingShell::open(std::string_view address) {
  std::scoped_lock lock(mutex_);
  // Recorded before the refusal is looked at, so refused addresses appear in opened() too.
  opened_.emplace_back(address);
  if (refusal_) return std::unexpected(NotOpened{*refusal_});
  return {};
}

void RecordingShell::refuse_opening(std::optional<std::string> why) {
  std::scoped_lock lock(mutex_);
  refusal_ = std::move(why);
}

void RecordingShell::on_emit(std::function<void(const View&)> hook) {
  std::scoped_lock lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<View> RecordingShell::views() const {
  std::scoped_lock lock(mutex_);
  return views_;
}

std::vector<std::uint64_t> RecordingShell::seqs() const {
  std::scoped_lock lock(mutex_);
  std::vector<std::uint64_t> out;
  out.reserve(views_.size());
  for (const View& view : views_) out.push_back(view.seq);
  return out;
}

std::vector<std::uint8_t> RecordingShell::windows() const {
  std::scoped_lock lock(mutex_);
  return windows_;
}

std::vector<std::string> RecordingShell::opened() const {
  std::scoped_lock lock(mutex_);
  return opened_;
}

}  // namespace front::testing
