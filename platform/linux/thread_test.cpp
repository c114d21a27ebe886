// Thread names as the system's tools read them back: cut to the 15 bytes the system keeps, never
// inside a character, whether a thread names itself or is named as it starts.
#include "platform/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace platform::thread {
namespace {

std::string own_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "<unreadable>";
  return name;
}

TEST(ThreadNames, KeepFifteenBytesOfWholeCharacters) {
  const struct {
    std::string_view name;
    std::string_view kept;
  } cases[] = {
      {"orteg-checks", "orteg-checks"},
      {"orteg-background", "orteg-backgroun"},  // sixteen bytes: the last goes
      {"Проверка-файлов", "Проверк"},           // the eighth letter would be cut in half
      {"ab-Провер", "ab-Провер"},               // fifteen bytes: all kept
      {"abc-Проверка", "abc-Прове"},            // fifteen would end inside the "р"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::string named;
    std::thread([&] {
      name_current(c.name);
      named = own_name();
    }).join();
    EXPECT_EQ(named, c.kept);

    std::promise<std::string> started;
    auto seen = started.get_future();
    ASSERT_TRUE(system().start(c.name, [&started] { started.set_value(own_name()); }));
    EXPECT_EQ(seen.get(), c.kept);
  }
}

}  // namespace
}  // namespace platform::thread
