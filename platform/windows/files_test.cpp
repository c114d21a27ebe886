// The Windows side of the file primitives, on the cases only Windows has: names from Cyrillic
// text, the names Windows keeps for itself, a rename over a file another program holds open,
// and locks that must not stop a reader.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scratch.h"
#include "platform/text_path.h"
#include "platform/windows/system.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::testing::Scratch;

TEST(WindowsFiles, CyrillicFoldersAndNamesKeepTheirText) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  const fs::path deep = scratch.path() / text_path::to_path("Пётр/AppData/Local/Игры");
  ASSERT_TRUE(files.make_dirs(deep));
  auto dir = files.open_dir(deep);
  ASSERT_TRUE(dir);
  auto file = files.create_at(*dir, "ёлка;1.txt", Create::New);
  ASSERT_TRUE(file);
  ASSERT_TRUE(files.write(*file, "ель"));
  auto names = files.list(*dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"ёлка;1.txt"});
  auto real = files.real_path(deep);
  ASSERT_TRUE(real);
  EXPECT_TRUE(text_path::to_text(*real).ends_with("\\Пётр\\AppData\\Local\\Игры"))
      << text_path::to_text(*real);
}

TEST(WindowsFiles, NamesWindowsKeepsForItselfAreRefused) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  for (const std::string name : {"CON", "nul", "NUL.txt", "Com1", "lpt9.log", "COM\xC2\xB9",
                                 "AUX .x", "conin$", "a<b", "a:b", "a?b", "dot.", "blank "}) {
    SCOPED_TRACE(name);
    auto made = files.create_at(*dir, name, Create::Keep);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, IoKind::InvalidInput);
    EXPECT_FALSE(files.make_dir_at(*dir, name));
  }
  for (const std::string name : {"CONSOLE", "com10", "nul_", "a;b", "lpt", "Ёж"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(files.create_at(*dir, name, Create::New));
  }
  auto names = files.list(*dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 6U);
}

TEST(WindowsFiles, ARenameOverAFileHeldOpenWaitsForItsHolder) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(files.create_at(*dir, "new", Create::New));
  // Another program's handle, opened without the right to delete the file under it.
  const fs::path held = scratch.path() / "target";
  windows::OwnedHandle holder(::CreateFileW(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());
  auto refused = files.rename_at(*dir, "new", *dir, "target");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_passing_conflict(refused.error())) << refused.error().text;
  holder.reset();
  EXPECT_TRUE(files.rename_at(*dir, "new", *dir, "target"));
  auto names = files.list(*dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"target"});
}

TEST(WindowsFiles, ALockExcludesLockersButNotReaders) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  auto first = files.create_at(*dir, "lock", Create::New);
  auto second = files.create_at(*dir, "lock", Create::Keep);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(files.write(*first, "12345"));
  EXPECT_EQ(files.lock(*first, Wait::No).value_or(false), true);
  EXPECT_EQ(files.lock(*second, Wait::No).value_or(true), false);
  std::array<std::uint8_t, 8> buffer{};
  auto got = files.read_at(*second, 0, buffer);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 5U);
  ASSERT_TRUE(files.close(*first));
  EXPECT_EQ(files.lock(*second, Wait::No).value_or(false), true);
}

// A folder's handle takes no byte lock here, so the handle given is the lock: a second locker
// finds it busy, plain opens and the files inside go on, nobody removes or renames the folder
// meanwhile, and a waiting locker gets it once the holder's handle is closed.
TEST(WindowsFiles, AFolderLockLastsAsLongAsTheHandleItGives) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  const fs::path folder = scratch.path() / "game";
  ASSERT_TRUE(files.make_dirs(folder));
  auto first = files.lock_dir(folder, Wait::No);
  ASSERT_TRUE(first && *first) << (first ? "busy" : first.error().text);
  auto second = files.lock_dir(folder, Wait::No);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second);
  auto plain = files.open_dir(folder);
  ASSERT_TRUE(plain);
  auto inside = files.create_at(*plain, "inside", Create::New);
  ASSERT_TRUE(inside);
  inside->close();
  auto names = files.list(*plain);
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(*names, std::vector<std::string>{"inside"});
  ASSERT_TRUE(files.remove_at(*plain, "inside", Status::Type::File));
  plain->close();
  EXPECT_FALSE(files.remove_dir(folder));
  auto top = files.open_dir(scratch.path());
  ASSERT_TRUE(top);
  EXPECT_FALSE(files.rename_at(*top, "game", *top, "moved"));
  std::thread release([&] { (*first)->close(); });
  auto waited = files.lock_dir(folder, Wait::Yes);
  release.join();
  ASSERT_TRUE(waited) << waited.error().text;
  EXPECT_TRUE(*waited);
  waited->reset();
  EXPECT_TRUE(files.remove_dir(folder));
  auto missing = files.lock_dir(folder, Wait::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(WindowsFiles, AppendingWritesLandAtTheEnd) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  auto log = files.create_at(*dir, "log", Create::Append);
  auto other = files.create_at(*dir, "log", Create::Append);
  ASSERT_TRUE(log && other);
  ASSERT_TRUE(files.write(*log, "one\n"));
  ASSERT_TRUE(files.write(*other, "two\n"));
  ASSERT_TRUE(files.write(*log, "three\n"));
  auto status = files.status_at(*dir, "log");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 14U);
  EXPECT_EQ(status->type, Status::Type::File);
}

TEST(WindowsFiles, ErrorCodesMapToTheKindsTheLauncherDecidesOn) {
  const struct {
    int code;
    IoKind kind;
  } cases[] = {{2, IoKind::NotFound},         {3, IoKind::NotFound},
               {15, IoKind::NotFound},        {53, IoKind::NotFound},
               {67, IoKind::NotFound},        {5, IoKind::PermissionDenied},
               {267, IoKind::NotADirectory},  {145, IoKind::DirectoryNotEmpty},
               {39, IoKind::StorageFull},     {112, IoKind::StorageFull},
               {1295, IoKind::QuotaExceeded}, {32, IoKind::Uncategorized}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.os_code, c.code);
    EXPECT_FALSE(error.text.empty());
  }
  EXPECT_TRUE(is_passing_conflict(IoError::from_errno(32)));
  EXPECT_TRUE(is_passing_conflict(IoError::from_errno(5)));
  EXPECT_FALSE(is_passing_conflict(IoError::from_errno(2)));
}

}  // namespace
}  // namespace platform::files
