/*
 * Checks the version helpers mostly at their edges: sums around the largest u64, times just before
 * and after 1970, and notes whose characters need escaping. The launcher's own version is compared
 * with the number the build passes in, so a new release needs no change here.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

using namespace std::chrono;

// The version is the project's (CMakeLists.txt), whatever its number: it must read back as
// itself, never as the 0.0.0 of a text that does not parse.
TEST(Base, LauncherVersionReadsBackAsItself) {
  EXPECT_EQ(LAUNCHER_VERSION, ORTEG_PROJECT_VERSION);
  EXPECT_NE(version::launcher_version(), proto::Version{});
  EXPECT_EQ(proto::to_string(version::launcher_version()), LAUNCHER_VERSION);
}

TEST(Base, SaturatingAddStopsAtTheLargestU64) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b, sum;
  };
  // The last two rows sit on either side of the limit: 2^63 + 2^63 is 2^64, one too many, while
  // (2^63 - 1) + 2^63 is exactly the largest u64.
  const Case cases[] = {{0, 0, 0},
                        {1, 2, 3},
                        {kMax, 0, kMax},
                        {0, kMax, kMax},
                        {kMax, 1, kMax},
                        {1, kMax, kMax},
                        {kMax - 1, 1, kMax},
                        {kMax, kMax, kMax},
                        {kMax / 2 + 1, kMax / 2 + 1, kMax},
                        {kMax / 2, kMax / 2 + 1, kMax}};
  for (const Case& c : cases) {
    EXPECT_EQ(version::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

TEST(Base, UnixSecondsDropTheFraction) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(version::unix_seconds(epoch + 999ms), 0u);
  EXPECT_EQ(version::unix_seconds(epoch + 1999ms), 1u);
  // Rounds down to second -1, which is then raised to 0.
  EXPECT_EQ(version::unix_seconds(epoch - 1ms), 0u);
  EXPECT_EQ(version::unix_seconds(epoch - 5s), 0u);
  // Only a lower bound, as the clock moves on.
  EXPECT_GT(version::now_unix(), 1'700'000'000u);
}

TEST(Base, DebugForms) {
  EXPECT_EQ(version::debug(proto::Version{0, 3, 2}), "Version { major: 0, minor: 3, patch: 2 }");
  EXPECT_EQ(version::debug(Newer{{1, 20, 3}, {}}),
            "Newer { version: Version { major: 1, minor: 20, patch: 3 }, notes: [] }");
  // Cyrillic letters pass through unescaped.
  EXPECT_EQ(version::debug(Newer{{0, 4, 0}, {"Новое \"окно\"", "a\\b", "line\nbreak"}}),
            "Newer { version: Version { major: 0, minor: 4, patch: 0 }, notes: [\"Новое "
            "\\\"окно\\\"\", \"a\\\\b\", \"line\\nbreak\"] }");
}

}  // namespace
}  // namespace core
