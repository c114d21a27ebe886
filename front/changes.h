// `Changes`: how a part of the front reaches the state without the whole front. `change` locks
// the state, applies a function and publishes, so every change of a part ends in a publish as
// the front's own do; `read` only looks; `quietly` changes without publishing, for the callers
// that publish after several changes or pace their publishes themselves, and `try_quietly` does
// so only when the state is free at once. `publish_download`
// follows a download report written with `quietly`: it is `publish` but for the check that
// drops the report before any lock while the loading view on screen is younger than the gap.
// The caller holds no lock but those the front's lock order allows before `last` (front.h).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "front/guarded.h"
#include "front/state.h"

namespace front {

class Changes {
 public:
  Changes(Guarded<FrontState>& state, std::function<void()> publish,
          std::function<void()> publish_download)
      : state_(state),
        publish_(std::move(publish)),
        publish_download_(std::move(publish_download)) {}
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Locks the state, applies `fn`, releases the lock and publishes; gives what `fn` gives.
  template <class Fn>
  decltype(auto) change(Fn&& fn) {
    using Result = std::invoke_result_t<Fn&, FrontState&>;
    if constexpr (std::is_void_v<Result>) {
      std::invoke(fn, *state_.lock());
      publish_();
    } else {
      Result result = std::invoke(fn, *state_.lock());
      publish_();
      return result;
    }
  }
  // Applies `fn` to the state under its lock and publishes nothing.
  template <class Fn>
  decltype(auto) quietly(Fn&& fn) {
    return std::invoke(fn, *state_.lock());
  }
  // Applies `fn` to the state under its lock if the lock is free at once, and publishes
  // nothing; whether it did.
  template <class Fn>
  bool try_quietly(Fn&& fn) {
    auto locked = state_.try_lock();
    if (!locked) return false;
    std::invoke(fn, **locked);
    return true;
  }
  // Gives a copy of what `fn` reads of the state under its lock.
  template <class Fn>
  auto read(Fn&& fn) {
    const auto locked = state_.lock();
    return std::invoke(fn, std::as_const(*locked));
  }
  void publish() { publish_(); }
  void publish_download() { publish_download_(); }

 private:
  Guarded<FrontState>& state_;
  std::function<void()> publish_;
  std::function<void()> publish_download_;
};

}  // namespace front
