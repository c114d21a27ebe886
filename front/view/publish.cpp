// Publication of the view. The page draws only views whose `seq` is greater than that of the
// last one it drew, so the numbering and the order of emits are part of the contract: both
// operations hold `last` for their whole run (the state only while the view is built), and
// `Shell::emit` runs under `last`, so views from different threads leave in the order of their
// numbers. `seq` is shared by emits and `view` replies and only grows.
//
// During a download the bar moves many times a second; a loading view younger than 0.1 s is not
// even built when the state is still downloading, and one with the same button label is dropped,
// so the page gets at most about ten views a second. The download's own reports look at the
// age of the loading view without a lock first (`loading_emitted_`, kept beside `last`): up to
// eight workers report at once, and most reports end there.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "front/front.h"
#include "front/view/main_view.h"

namespace front {
namespace {

namespace text {
constexpr std::string_view kViewLine = "view {} {} «{}»";
constexpr std::string_view kReadyTitle = " «{}»";
}  // namespace text

constexpr std::chrono::nanoseconds kLoadingGap = std::chrono::milliseconds(100);

bool loading(const View& view) { return view.button.kind == Kind::kLoad; }

std::int64_t ticks(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void Front::log_view(const View& view) {
  std::string line = fmt::format(text::kViewLine, debug_word(view.screen),
                                 debug_word(view.button.kind), view.button.label);
  if (!loading(view)) line += fmt::format(text::kReadyTitle, view.line.title);
  log.write_view_line(line);
}

void Front::stamp(LastView& held, View& view) {
  view.seq = ++held.seq;
  held.emitted = clock().now();
  loading_emitted_.store(loading(view) ? ticks(held.emitted) : kNotLoading,
                         std::memory_order_release);
  log_view(view);
}

void Front::publish_download() {
  // The caller has just written a download report, so the state is downloading unless another
  // thread changed it since, and that thread publishes its change itself.
  const std::int64_t since = loading_emitted_.load(std::memory_order_acquire);
  if (since != kNotLoading && ticks(clock().now()) - since < kLoadingGap.count()) return;
  publish();
}

void Front::publish() {
  auto held = last.lock();
  const bool downloading = state.lock()->phase.downloading();
  const auto young = [&] { return clock().now() - held->emitted < kLoadingGap; };
  if (held->view && loading(*held->view) && downloading && young()) return;

  View view = [&] {
    const std::uint64_t now = now_unix();
    auto s = state.lock();
    return build_view(*s, now);
  }();

  if (held->view) {
    const View& before = *held->view;
    if (loading(before) && loading(view) && before.button.label == view.button.label) {
      if (before == view || young()) return;
    } else if (before == view) {
      return;
    }
  }

  stamp(*held, view);
  shell->emit(view);
  held->view = std::move(view);
}

View Front::view() {
  auto held = last.lock();
  View view = [&] {
    const std::uint64_t now = now_unix();
    auto s = state.lock();
    return build_view(*s, now);
  }();
  if (held->view && *held->view == view) {
    view.seq = held->seq;
    return view;
  }
  stamp(*held, view);
  held->view = view;
  return view;
}

}  // namespace front
