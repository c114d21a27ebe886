// `FrontProbe`: the one way a test outside the front reaches the front's insides, for a state
// that no command reaches cheaply or a mark that no view shows. Everything else a test drives as
// the player or the shell does (a command, the stand-in network, the clock of the environment the
// test made) and reads from what they see (the views, the launcher log, the shell's calls).
//
// Each call takes the lock of what it reaches, alone, and publishes nothing, as a test's setting
// of a state would; a test that wants the page to see the change publishes through `publish`.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "front/front.h"

namespace front::testing {

class FrontProbe {
 public:
  // Puts a state in place: applies `fn` to the state under its lock; publishes nothing.
  template <class Fn>
  static void set_up(Front& front, Fn&& fn) {
    std::invoke(fn, *front.state.lock());
  }
  // Gives what `fn` reads of the state under its lock.
  template <class Fn>
  [[nodiscard]] static auto read(Front& front, Fn&& fn) {
    const auto locked = front.state.lock();
    return std::invoke(fn, std::as_const(*locked));
  }
  // Publishes the state as every change of the front does.
  static void publish(Front& front) { front.publish(); }

  // The selected build, as the background loop sets it from an accepted catalog.
  static void select_build(Front& front, std::shared_ptr<const BuildData> build) {
    front.slots.build.set(std::move(build));
  }
  // Starts a work as the main button would once its screen offers it.
  static void start_work(Front& front, WorkKind kind) { front.work_.start_work(kind); }
  // The number of the last view published; 0 before the first.
  [[nodiscard]] static std::uint64_t published(Front& front) { return front.last.lock()->seq; }
};

}  // namespace front::testing
