// An overall bound for a wait of a test that has none of its own: a call into the program that
// waits on a child, a window, a pipe or the network. Armed for the length of a scope; past its
// bound it writes which test waited for what, and for how long, to the error output and ends the
// test program with code 1, well before CTest's own bound would end it without a word. The call
// it guards cannot be cut short from outside, and the test cannot go on past it, so ending the
// program is the one sound way out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace core::testing {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds bound) : what_(std::move(what)), bound_(bound) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test != nullptr) test_ = std::string(test->test_suite_name()) + "." + test->name();
    thread_ = std::thread([this] { watch(); });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock hold(lock_);
    if (woken_.wait_for(hold, bound_, [this] { return done_; })) return;
    std::fprintf(stderr, "%s: waited more than %lld s for %s; the test program ends here\n",
                 test_.c_str(), static_cast<long long>(bound_.count()), what_.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  std::string what_;
  std::chrono::seconds bound_;
  std::string test_ = "a test";
  std::mutex lock_;
  std::condition_variable woken_;
  bool done_ = false;  // under `lock_`
  std::thread thread_;
};

}  // namespace core::testing
