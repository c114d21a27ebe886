// The Windows loop: posted tasks from many threads, quitting, the guard and the hand-over of a
// second start (a second process of this program), the end of the session, and the restart in
// place of the process. Each test claims names of its own (loop_names.h), never the launcher's.
#include "desktop/loop.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/windows/loop_names.h"
#include "desktop/windows/testing/shell_child.h"
#include "platform/testing/scratch.h"

namespace desktop::windows {
namespace {

using testing::Child;
using testing::kBound;
using testing::narrow;
using testing::own_argument;
using testing::wide;

LoopNames fresh_names() {
  const std::wstring name = testing::fresh_name(L"loop");
  return LoopNames{.mutex = L"Local\\" + name + L".instance", .window_class = name + L".loop"};
}

// The names as a child is told them, and back.
std::string names_argument(const LoopNames& names) {
  return "--orteg-names=" + narrow(names.window_class.substr(0, names.window_class.size() - 5));
}
std::optional<LoopNames> names_of_argument() {
  const auto name = own_argument("orteg-names");
  if (!name) return std::nullopt;
  const std::wstring base = wide(*name);
  return LoopNames{.mutex = L"Local\\" + base + L".instance", .window_class = base + L".loop"};
}

std::unique_ptr<loop::Loop> open_or_fail(const LoopNames& names) {
  auto opened = open_loop({.name = "Ортег", .id = "dev.orteg.test"}, names);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
  return opened ? std::move(*opened) : nullptr;
}

TEST(WindowsLoop, TasksPostedFromThreadsRunInTheirOrderOnTheLoop) {
  constexpr int kThreads = 4;
  // Many, from several threads at once: each thread's order holds however the wakes fall.
  constexpr int kEach = 4'000;
  std::mutex lock;
  std::vector<std::pair<int, int>> ran;  // thread, number
  std::atomic<int> off_loop = 0;
  const DWORD loop_thread = ::GetCurrentThreadId();
  bool before_ran = false;
  bool started_first = false;
  // Posted before any loop is open.
  loop::post([&] { before_ran = true; });
  auto loop = open_or_fail(fresh_names());
  ASSERT_TRUE(loop);
  std::vector<std::thread> threads;
  const int status = loop->run(
      [&] {
        started_first = !before_ran;
        for (int thread = 0; thread < kThreads; ++thread) {
          threads.emplace_back([&, thread] {
            for (int number = 0; number < kEach; ++number) {
              loop::post([&, thread, number] {
                if (::GetCurrentThreadId() != loop_thread) ++off_loop;
                const std::scoped_lock held(lock);
                ran.emplace_back(thread, number);
                if (ran.size() == static_cast<std::size_t>(kThreads * kEach)) loop->quit();
              });
            }
          });
        }
      },
      {});
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(before_ran);
  EXPECT_TRUE(started_first) << "the loop's first turn runs before the tasks posted";
  EXPECT_EQ(off_loop, 0);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, number] : ran) {
    ASSERT_EQ(number, next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

TEST(WindowsLoop, APostedTaskNeverRunsInsideThePost) {
  auto loop = open_or_fail(fresh_names());
  ASSERT_TRUE(loop);
  std::vector<std::string> order;
  loop->run(
      [&] {
        loop::post([&] {
          loop::post([&] {
            order.push_back("inner");
            loop->quit();
          });
          order.push_back("after the inner post");
        });
        order.push_back("after the outer post");
      },
      {});
  EXPECT_EQ(order,
            (std::vector<std::string>{"after the outer post", "after the inner post", "inner"}));
}

TEST(WindowsLoop, QuitFromAnotherThreadEndsTheRunAfterTheTasksBeforeIt) {
  auto loop = open_or_fail(fresh_names());
  ASSERT_TRUE(loop);
  int ran = 0;
  std::thread quitter;
  const int status = loop->run(
      [&] {
        quitter = std::thread([&] {
          for (int number = 0; number < 100; ++number) loop::post([&] { ++ran; });
          loop->quit();
        });
      },
      {});
  quitter.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ran, 100);
}

TEST(WindowsLoop, TheGuardIsHeldForTheLoopsLifeAndLetGoWithIt) {
  const LoopNames names = fresh_names();
  {
    auto first = open_or_fail(names);
    ASSERT_TRUE(first);
    auto claimed = first->claim();
    ASSERT_TRUE(claimed) << claimed.error().text;
    EXPECT_TRUE(*claimed);
    HANDLE held = ::OpenMutexW(SYNCHRONIZE, FALSE, names.mutex.c_str());
    EXPECT_NE(held, nullptr) << "the installer waits for this mutex";
    if (held != nullptr) ::CloseHandle(held);
  }
  HANDLE left = ::OpenMutexW(SYNCHRONIZE, FALSE, names.mutex.c_str());
  EXPECT_EQ(left, nullptr);
  if (left != nullptr) ::CloseHandle(left);
  auto again = open_or_fail(names);
  ASSERT_TRUE(again);
  auto claimed = again->claim();
  ASSERT_TRUE(claimed) << claimed.error().text;
  EXPECT_TRUE(*claimed);
}

// The web view's runtime calls back on the thread that made it, which must be a single-threaded
// apartment: the loop's thread is one while the loop lives, and is let go with it.
TEST(WindowsLoop, TheLoopsThreadIsASingleThreadedApartmentForTheLoopsLife) {
  HRESULT inside = S_OK, after = E_FAIL;
  std::thread([&] {
    {
      auto loop = open_or_fail(fresh_names());
      if (!loop) return;
      inside = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (SUCCEEDED(inside)) ::CoUninitialize();
    }
    after = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(after)) ::CoUninitialize();
  }).join();
  EXPECT_EQ(inside, RPC_E_CHANGED_MODE);
  EXPECT_EQ(after, S_OK);
}

TEST(WindowsLoop, AHeldGuardWithoutACopyToAnswerIsAnError) {
  const LoopNames names = fresh_names();
  // What a copy that is ending leaves for a moment, held here for good.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, names.mutex.c_str());
  ASSERT_NE(mutex, nullptr);
  auto loop = open_or_fail(names);
  ASSERT_TRUE(loop);
  auto claimed = loop->claim();
  ::CloseHandle(mutex);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text, "another copy of the program runs but does not answer");
  EXPECT_TRUE(claimed.error().silent_copy);
}

// The second start: run by SecondStartHandsOverToTheFirst in a process of its own.
TEST(WindowsLoopChild, SecondStart) {
  const auto names = names_of_argument();
  const auto out = own_argument("orteg-out");
  if (!names || !out || own_argument("orteg-child") != "second") {
    GTEST_SKIP() << "run as the second start by WindowsLoop.SecondStartHandsOverToTheFirst";
  }
  auto loop = open_or_fail(*names);
  ASSERT_TRUE(loop);
  auto claimed = loop->claim();
  ASSERT_TRUE(claimed) << claimed.error().text;
  bool started = false;
  // Claimed: the first start now, which runs and ends.
  const int status = loop->run(
      [&] {
        started = true;
        loop->quit();
      },
      {});
  testing::report_line(wide(*out), "claimed " + std::to_string(*claimed) + " status " +
                                       std::to_string(status) + " started " +
                                       std::to_string(started));
}

TEST(WindowsLoop, SecondStartHandsOverToTheFirstAndEndsWithZero) {
  platform::testing::Scratch scratch("loop");
  ASSERT_FALSE(scratch.path().empty());
  const auto out = scratch.path() / "second.txt";
  const LoopNames names = fresh_names();
  auto loop = open_or_fail(names);
  ASSERT_TRUE(loop);
  auto claimed = loop->claim();
  ASSERT_TRUE(claimed) << claimed.error().text;
  ASSERT_TRUE(*claimed);
  int again = 0;
  std::optional<DWORD> code;
  std::thread waiter;
  std::unique_ptr<Child> second;
  loop->run(
      [&] {
        second = std::make_unique<Child>(
            std::vector<std::string>{}, "WindowsLoopChild.SecondStart",
            std::vector<std::string>{"--orteg-child=second", names_argument(names),
                                     "--orteg-out=" + narrow(out.wstring())},
            scratch.path() / "second.log");
        waiter = std::thread([&] {
          const auto ended = second->wait();
          loop::post([&, ended] {
            code = ended;
            if (again > 0) loop->quit();
          });
        });
      },
      [&] {
        ++again;
        if (code) loop->quit();
      });
  waiter.join();
  EXPECT_EQ(again, 1);
  ASSERT_TRUE(code) << "the second start did not end";
  EXPECT_EQ(*code, 0U);
  EXPECT_EQ(testing::read_file(out), "claimed 0 status 0 started 0\n")
      << testing::read_file(scratch.path() / "second.log");
}

// Another program's data sent to the loop's window is no second start.
TEST(WindowsLoop, OtherDataSentToTheLoopIsNoHandOver) {
  const LoopNames names = fresh_names();
  auto loop = open_or_fail(names);
  ASSERT_TRUE(loop);
  int again = 0;
  DWORD_PTR answer = 42;
  std::thread other;
  loop->run(
      [&] {
        other = std::thread([&] {
          HWND window = ::FindWindowW(names.window_class.c_str(), nullptr);
          char text[] = "open";
          COPYDATASTRUCT data{.dwData = 7, .cbData = sizeof(text), .lpData = text};
          ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK,
                                kBound, &answer);
          // Whatever the data started runs before this.
          loop::post([&] { loop->quit(); });
        });
      },
      [&] { ++again; });
  other.join();
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(FALSE));
  EXPECT_EQ(again, 0);
}

// The end of the session as the system brings it: a question, which another program may still
// cancel, then the end or not. The program answers each question and nothing ends there; its
// shutdown runs inside the message that ends the session, and only then.
TEST(WindowsLoop, TheSessionsEndIsAskedAndEndsTheProgramOnlyWhenTheSessionEnds) {
  struct Case {
    const char* name;
    bool may_end;       // the program's answer: no work runs
    BOOL session_ends;  // WM_ENDSESSION's
    LRESULT answer;     // to WM_QUERYENDSESSION
  };
  const std::vector<Case> cases = {
      {"nothing runs; another program cancels", true, FALSE, TRUE},
      {"nothing runs; the session ends", true, TRUE, TRUE},
      // A work runs: the program asks the player first and the session waits.
      {"a work runs; the player cancels", false, FALSE, FALSE},
      {"a work runs; the session ends all the same", false, TRUE, FALSE},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const LoopNames names = fresh_names();
    auto loop = open_or_fail(names);
    ASSERT_TRUE(loop);
    const DWORD loop_thread = ::GetCurrentThreadId();
    std::vector<DWORD> asked_on;
    loop->set_exit_asked([&] {
      asked_on.push_back(::GetCurrentThreadId());
      return test.may_end;
    });
    std::atomic<bool> returned = false;  // the system's last message came back
    int endings = 0;
    bool inside = false;
    DWORD ended_on = 0;
    loop->set_session_end([&] {
      ++endings;
      inside = !returned;
      ended_on = ::GetCurrentThreadId();
    });
    std::vector<DWORD_PTR> answers;
    std::thread system;
    const int status = loop->run(
        [&] {
          system = std::thread([&] {
            HWND window = ::FindWindowW(names.window_class.c_str(), nullptr);
            // A cancelled end is asked again later: each question is the program's to answer.
            for (int round = 0; round < (test.session_ends ? 1 : 2); ++round) {
              DWORD_PTR answer = 42;
              ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, kBound, &answer);
              answers.push_back(answer);
              ::SendMessageTimeoutW(window, WM_ENDSESSION, test.session_ends, 0, SMTO_BLOCK, kBound,
                                    nullptr);
            }
            returned = true;
            // The session goes on, and so does the program until it ends by itself.
            if (!test.session_ends) loop::post([&] { loop->quit(); });
          });
        },
        {});
    system.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answers, std::vector<DWORD_PTR>(test.session_ends ? 1 : 2,
                                              static_cast<DWORD_PTR>(test.answer)));
    EXPECT_EQ(asked_on, std::vector<DWORD>(answers.size(), loop_thread));
    EXPECT_EQ(endings, test.session_ends ? 1 : 0);
    if (test.session_ends) {
      EXPECT_TRUE(inside) << "the program ended after the session's last message";
      EXPECT_EQ(ended_on, loop_thread);
    }
  }
}

// A copy that declines the hand-over (a start that failed and only shows its message): the
// second start is not swallowed, the copy is asked to end, and once it has, the second start is
// the first.
TEST(WindowsLoop, ASecondStartRunsOnceACopyThatDeclinesHasEnded) {
  platform::testing::Scratch scratch("loop");
  ASSERT_FALSE(scratch.path().empty());
  const auto out = scratch.path() / "second.txt";
  const LoopNames names = fresh_names();
  auto loop = open_or_fail(names);
  ASSERT_TRUE(loop);
  auto claimed = loop->claim();
  ASSERT_TRUE(claimed && *claimed);
  int asked = 0, again = 0;
  loop->decline_hand_over([&] {
    ++asked;
    loop->quit();
  });
  std::unique_ptr<Child> second;
  loop->run(
      [&] {
        second = std::make_unique<Child>(
            std::vector<std::string>{}, "WindowsLoopChild.SecondStart",
            std::vector<std::string>{"--orteg-child=second", names_argument(names),
                                     "--orteg-out=" + narrow(out.wstring())},
            scratch.path() / "second.log");
      },
      // Taken over after all: nothing is left for this copy to wait for.
      [&] {
        ++again;
        loop->quit();
      });
  // This copy ends: its guard goes with its loop.
  loop.reset();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), std::optional<DWORD>(0))
      << testing::read_file(scratch.path() / "second.log");
  EXPECT_GE(asked, 1);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(testing::read_file(out), "claimed 1 status 0 started 1\n")
      << testing::read_file(scratch.path() / "second.log");
}

// The restarted program: run by RestartStartsTheProgramAgainWithItsArguments.
TEST(WindowsLoopChild, Restart) {
  const auto names = names_of_argument();
  const auto out = own_argument("orteg-out");
  const auto child = own_argument("orteg-child");
  if (!names || !out || (child != "restart" && child != "restarted")) {
    GTEST_SKIP() << "run as the restarted program by WindowsLoop.RestartStartsTheProgramAgain";
  }
  auto loop = open_or_fail(*names);
  ASSERT_TRUE(loop);
  auto claimed = loop->claim();
  ASSERT_TRUE(claimed) << claimed.error().text;
  if (child == "restarted") {
    // The copy before let go of the guard before it started this one.
    std::string line = "claimed " + std::to_string(*claimed);
    for (const auto& arg : testing::own_arguments()) line += "\n[" + arg + "]";
    testing::report_line(wide(*out), line);
    return;
  }
  loop->run([&] { loop->quit(); }, {});
  std::vector<std::string> args = {narrow(testing::self_path()),
                                   "--gtest_filter=WindowsLoopChild.Restart",
                                   "--orteg-child=restarted",
                                   names_argument(*names),
                                   "--orteg-out=" + *out,
                                   "two words",
                                   "a \"quoted\" word",
                                   "ends in a backslash\\",
                                   "Игры",
                                   ""};
  loop->restart(args);
  ADD_FAILURE() << "the restart came back";
}

TEST(WindowsLoop, RestartStartsTheProgramAgainWithItsArgumentsExactly) {
  platform::testing::Scratch scratch("loop");
  ASSERT_FALSE(scratch.path().empty());
  const auto out = scratch.path() / "restarted.txt";
  const LoopNames names = fresh_names();
  const auto log = scratch.path() / "restart.log";
  Child first(
      {}, "WindowsLoopChild.Restart",
      {"--orteg-child=restart", names_argument(names), "--orteg-out=" + narrow(out.wstring())},
      log);
  ASSERT_NE(first.handle(), nullptr);
  EXPECT_EQ(first.wait(), std::optional<DWORD>(0)) << testing::read_file(log);
  // The restarted copy reports once it has claimed the guard.
  ASSERT_TRUE(testing::pump_until([&] { return testing::read_file(out).ends_with("[]\n"); }))
      << testing::read_file(log);
  const std::string expected = "claimed 1\n[" + narrow(testing::self_path()) +
                               "]\n[--gtest_filter=WindowsLoopChild.Restart]\n"
                               "[--orteg-child=restarted]\n[" +
                               names_argument(names) + "]\n[--orteg-out=" + narrow(out.wstring()) +
                               "]\n[two words]\n[a \"quoted\" word]\n[ends in a backslash\\]\n"
                               "[Игры]\n[]\n";
  EXPECT_EQ(testing::read_file(out), expected);
}

}  // namespace
}  // namespace desktop::windows
