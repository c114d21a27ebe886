#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::files {
namespace {

namespace fs = std::filesystem;

// A folder of this test's own, removed with its content when dropped.
class OwnFolder {
 public:
  OwnFolder() {
    std::string pattern = (fs::temp_directory_path() / "orteg-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OwnFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes an empty file and sets its last write time.
bool make_file_at(const fs::path& path, std::int64_t seconds, long nanos) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  const bool set = ::futimens(fd, times) == 0;
  ::close(fd);
  return set;
}

TEST(Files, StatusTellsTheLastWriteTime) {
  OwnFolder folder;
  ASSERT_FALSE(folder.path().empty());
  struct Case {
    std::int64_t seconds;
    long nanos;
  };
  // The second case lies before 1970: the seconds are negative, the nanoseconds still count
  // forward into the second.
  for (const Case& c : {Case{1'700'000'123, 456'789'012}, Case{-315'619'200, 500'000'000}}) {
    const fs::path file = folder.path() / "f";
    ASSERT_TRUE(make_file_at(file, c.seconds, c.nanos));
    auto seen = system().status(file, Links::NoFollow);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->modified_seconds, c.seconds);
    EXPECT_EQ(seen->modified_nanos, static_cast<std::uint32_t>(c.nanos));
    auto dir = system().open_dir(folder.path());
    ASSERT_TRUE(dir.has_value());
    auto at = system().status_at(*dir, "f");
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->modified_seconds, c.seconds);
    EXPECT_EQ(at->modified_nanos, static_cast<std::uint32_t>(c.nanos));
  }
}

}  // namespace
}  // namespace platform::files
