/*
 * Runs own_folder and the two-argument system_drive against a scratch folder standing in for the
 * shared root, so the real one is never touched. Each test works out the expected path with
 * own_name, then lets the code create that folder or puts something there first. The results show
 * when the path is created, refused or reused.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/testing/scratch.h"

namespace platform::folders {
namespace {

namespace fs = std::filesystem;
using platform::testing::Scratch;

// Must spell the name as own_folder does, from the effective user id: user 1000 gives "home-1000".
fs::path own_name(const fs::path& shared) {
  return shared / ("home-" + std::to_string(::geteuid()));
}

TEST(Folders, SystemDriveIsTheAsciiHomeElseAFolderOfTheUsersOwn) {
  Scratch shared("orteg-folders");
  ASSERT_FALSE(shared.path().empty());
  EXPECT_EQ(system_drive(fs::path("/home/player"), shared.path()), "/home/player");
  EXPECT_FALSE(fs::exists(own_name(shared.path())));  // made only when needed

  // A home whose path is not ASCII, or no home at all: never "/", which an ordinary user
  // cannot write, but a folder made for this user alone.
  for (const std::optional<fs::path>& home :
       {std::optional<fs::path>("/home/пётр"), std::optional<fs::path>()}) {
    // The scratch folder outlives the loop, so the first round creates the folder and the second
    // meets EEXIST and must accept it.
    EXPECT_EQ(system_drive(home, shared.path()), own_name(shared.path()));
    struct stat info {};
    ASSERT_EQ(::lstat(own_name(shared.path()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

TEST(Folders, AFolderSomeoneElseCouldReachIsNotTaken) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> put;
  } cases[] = {
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       }},
      {"a folder others may write",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
       }},
      {"a link to a folder of ours",
       [](const fs::path& p) {
         // The target is this user's directory, so a check that followed the link could accept it;
         // lstat sees the link itself.
         fs::create_directory(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       }},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, since every case puts its entry under the same name.
    Scratch shared("orteg-folders");
    ASSERT_FALSE(shared.path().empty());
    c.put(own_name(shared.path()));
    EXPECT_EQ(own_folder(shared.path()), std::nullopt);
    EXPECT_EQ(system_drive(fs::path("/home/пётр"), shared.path()), "/");
  }
}

TEST(Folders, AFolderOfTheUsersOwnIsTakenAgain) {
  Scratch shared("orteg-folders");
  ASSERT_FALSE(shared.path().empty());
  fs::create_directory(own_name(shared.path()));
  // create_directory leaves the mode to the umask: 002 would give 0775, whose group write bit
  // own_folder refuses.
  fs::permissions(own_name(shared.path()), fs::perms::owner_all);
  EXPECT_EQ(own_folder(shared.path()), own_name(shared.path()));
  EXPECT_EQ(own_folder(shared.path()), own_name(shared.path()));
}

}  // namespace
}  // namespace platform::folders
