// The Windows side of the file primitives, on the cases only Windows has: names from Cyrillic
// text, the names Windows keeps for itself, a rename over a file another program holds open,
// locks that must not stop a reader, paths past MAX_PATH and the read-only mark.
//
// The test program is held to Windows' MAX_PATH limit (windows/testing/path_limit.cpp), which
// Wine does not have: a path that reaches the system in any form but "\\?\" fails here as on a
// player's computer.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/scratch.h"
#include "platform/text_path.h"
#include "platform/windows/system.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::testing::Scratch;

// Whether the entry at `path` bears the read-only mark.
bool bears_read_only(const fs::path& path) {
  const auto whole = windows::whole_path(path.native());
  const DWORD attributes = whole ? ::GetFileAttributesW(whole->c_str()) : INVALID_FILE_ATTRIBUTES;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Puts the read-only mark on the entry at `path`, as Explorer or an archive leaves it. Wine
// keeps no such mark on a folder (Windows does): there a folder's case shows nothing more than
// that the removal works.
void mark_read_only(const fs::path& path) {
  const auto whole = windows::whole_path(path.native());
  ASSERT_TRUE(whole);
  const DWORD attributes = ::GetFileAttributesW(whole->c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(::SetFileAttributesW(whole->c_str(), attributes | FILE_ATTRIBUTE_READONLY));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ASSERT_TRUE(bears_read_only(path)) << "the system kept no read-only mark";
  }
}

// Removes, when dropped, what stands in a folder (and one level below), reaching every entry
// through a "\\?\" path alone: entries named as Windows keeps names for itself would take the
// scratch folder's own removal (ordinary paths) to a device, or to another name.
class VerbatimSweep {
 public:
  explicit VerbatimSweep(const fs::path& folder)
      : folder_(windows::whole_path(folder.native()).value_or(L"")) {}
  ~VerbatimSweep() {
    if (!folder_.empty()) sweep(folder_, 2);
  }
  VerbatimSweep(const VerbatimSweep&) = delete;
  VerbatimSweep& operator=(const VerbatimSweep&) = delete;

 private:
  static void sweep(const std::wstring& folder, int depth) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (depth > 1) sweep(path, depth - 1);
        ::RemoveDirectoryW(path.c_str());
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }

  std::wstring folder_;
};

// Makes the file `name` in `dir` holding `content`.
void put_file(FileSystem& files, const Dir& dir, const std::string& name,
              std::string_view content) {
  auto file = files.create_at(dir, name, Create::New);
  ASSERT_TRUE(file) << name << ": " << file.error().text;
  ASSERT_TRUE(files.write(*file, content));
  ASSERT_TRUE(files.close(*file));
}

// The whole content of the file at `path`.
std::optional<std::string> content_of(FileSystem& files, const fs::path& path) {
  auto file = files.open_regular(path);
  if (!file) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto got = files.read(*file, buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Removes the entry `name` of `dir` with everything below it, through the operations a caller
// has: look, open, list and remove, a link never entered.
std::expected<void, IoError> remove_tree(FileSystem& files, const Dir& dir,
                                         const std::string& name) {
  auto status = files.status_at(dir, name);
  if (!status) return std::unexpected(status.error());
  if (status->type == Status::Type::Dir) {
    auto inner = files.open_dir_at(dir, name);
    if (!inner) return std::unexpected(inner.error());
    auto names = files.list(*inner);
    if (!names) return std::unexpected(names.error());
    for (const auto& below : *names) {
      if (auto removed = remove_tree(files, *inner, below); !removed) return removed;
    }
  }
  return files.remove_at(dir, name, status->type);
}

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
  // A whole path that ends in a device name reaches the device, as anywhere in the system.
  EXPECT_FALSE(files.make_dirs(scratch.path() / "nul"));
  auto device = files.open_regular(scratch.path() / "NUL");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, IoKind::InvalidInput);
}

// A file is opened by its name in an open folder (the name joined under the folder's path, as
// every relative operation here): a regular file only, and one name only.
TEST(WindowsFiles, OpenRegularAtOpensOneFileOfTheFolder) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  ASSERT_TRUE(files.make_dirs(scratch.path() / text_path::to_path("Игры/внутри")));
  auto dir = files.open_dir(scratch.path() / text_path::to_path("Игры"));
  ASSERT_TRUE(dir);
  put_file(files, *dir, "ёлка.jar", "ель");

  auto opened = files.open_regular_at(*dir, "ёлка.jar");
  ASSERT_TRUE(opened) << opened.error().text;
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(files.read(*opened, buffer), std::string_view("ель").size());
  const std::pair<std::string, IoKind> refused[] = {
      {"внутри", IoKind::InvalidInput},    {"нет.jar", IoKind::NotFound},
      {"внутри\\x", IoKind::InvalidInput}, {"..", IoKind::InvalidInput},
      {"a:b", IoKind::InvalidInput},
  };
  for (const auto& [name, kind] : refused) {
    auto result = files.open_regular_at(*dir, name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, kind) << name;
  }
}

// A file rewritten in place and given its old write time back still shows that it changed, by its
// change time (FILE_BASIC_INFO's ChangeTime, which the system moves on every change). Its clock
// moves in ticks, so the rewrite is made again until a tick has passed.
TEST(WindowsFiles, StatusTellsAChangeThatTheWriteTimeHides) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  put_file(files, *dir, "f", "before");
  const auto whole = windows::whole_path((scratch.path() / "f").native());
  ASSERT_TRUE(whole);
  FILETIME kept{};
  const auto rewrite = [&] {
    windows::OwnedHandle handle(::CreateFileW(whole->c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(handle.valid());
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(handle.get(), "after!", 6, &written, nullptr));
    ASSERT_TRUE(::SetFileTime(handle.get(), nullptr, nullptr, &kept));
  };
  {
    windows::OwnedHandle handle(::CreateFileW(whole->c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(handle.valid());
    ASSERT_TRUE(::GetFileTime(handle.get(), nullptr, nullptr, &kept));
  }
  auto first = files.status(scratch.path() / "f", Links::NoFollow);
  ASSERT_TRUE(first);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<Status> later;
  do {
    rewrite();
    auto seen = files.status(scratch.path() / "f", Links::NoFollow);
    ASSERT_TRUE(seen);
    later = *seen;
  } while (later->changed_seconds == first->changed_seconds &&
           later->changed_nanos == first->changed_nanos &&
           std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(later->size, first->size);
  EXPECT_EQ(later->modified_seconds, first->modified_seconds);
  EXPECT_EQ(later->modified_nanos, first->modified_nanos);
  EXPECT_GT(std::make_pair(later->changed_seconds, later->changed_nanos),
            std::make_pair(first->changed_seconds, first->changed_nanos));
  EXPECT_EQ(content_of(files, scratch.path() / "f"), "after!");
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
               {1295, IoKind::QuotaExceeded}, {17, IoKind::CrossesDevices},
               {32, IoKind::Uncategorized}};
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

// Every whole path reaches the system in the "\\?\" form, made absolute and normalized as the
// system would, since that form takes every character as it stands.
TEST(WindowsFiles, WholePathsTakeTheLongForm) {
  std::wstring current(32768, L'\0');
  current.resize(::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
  ASSERT_FALSE(current.empty());
  if (!current.ends_with(L'\\')) current += L'\\';
  const struct {
    std::wstring given;
    std::wstring whole;
  } cases[] = {
      {LR"(C:\Games\Ортег)", LR"(\\?\C:\Games\Ортег)"},
      {LR"(C:/Games/./old/../Ортег)", LR"(\\?\C:\Games\Ортег)"},
      {LR"(C:\Games\\\Ортег\)", LR"(\\?\C:\Games\Ортег\)"},
      {LR"(C:\)", LR"(\\?\C:\)"},
      {LR"(c:\..\..\x)", LR"(\\?\c:\x)"},
      {LR"(\\server\share\a\..\b)", LR"(\\?\UNC\server\share\b)"},
      {LR"(//server/share/b)", LR"(\\?\UNC\server\share\b)"},
      // The system drops dots and blanks at the end of the last name of such a path.
      {LR"(C:\Games\trail. .)", LR"(\\?\C:\Games\trail)"},
      // Already whole: kept, the separators aside.
      {LR"(\\?\C:\keep\.\as is. )", LR"(\\?\C:\keep\.\as is. )"},
      {LR"(\\?\C:/mixed/seps)", LR"(\\?\C:\mixed\seps)"},
      {LR"(\\?\UNC\server\share\x)", LR"(\\?\UNC\server\share\x)"},
      // A device is no file of a disk: kept in its own form.
      {LR"(\\.\pipe\name)", LR"(\\.\pipe\name)"},
      {LR"(C:\Games\NUL)", LR"(\\.\NUL)"},
      {LR"(relative\name)", LR"(\\?\)" + current + LR"(relative\name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(windows::narrow(c.given));
    const auto whole = windows::whole_path(c.given);
    ASSERT_TRUE(whole);
    EXPECT_EQ(windows::narrow(*whole), windows::narrow(c.whole));
  }
  EXPECT_FALSE(windows::whole_path(L""));
  EXPECT_FALSE(windows::whole_path(std::wstring(L"C:\\a\0b", 6)));
}

// A game folder chosen deep (past MAX_PATH on its own) with a build's 200-byte relative path
// below it: every operation works there, by whole paths and relative to open folders, and
// everything is removed again.
TEST(WindowsFiles, FilesPastMaxPathAreMadeReadAndRemoved) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  const std::vector<std::string> levels = {std::string(90, 'a'), "Игры " + std::string(80, 'b'),
                                           std::string(90, 'c')};
  fs::path root = scratch.path();
  for (const auto& level : levels) root /= text_path::to_path(level);
  ASSERT_GT(root.native().size(), 300U);
  ASSERT_TRUE(files.make_dirs(root));

  // Four folders of 40 bytes and a file name of 35: 200 bytes with the separators.
  std::vector<std::string> folders;
  for (const char c : {'m', 'n', 'o', 'p'}) folders.push_back(std::string(40, c));
  const std::string name = std::string(32, 'f') + ".jar";
  std::string relative;
  for (const auto& folder : folders) relative += folder + "/";
  relative += name;
  ASSERT_EQ(relative.size(), 200U);
  const fs::path file_path = root / text_path::to_path(relative);

  // The first two folders through a whole path (with "/" in it), the others relative to them.
  ASSERT_TRUE(files.make_dirs(root / text_path::to_path(folders[0] + "/" + folders[1] + "/")));
  auto dir = files.open_dir(root / text_path::to_path(folders[0] + "/" + folders[1]));
  ASSERT_TRUE(dir) << dir.error().text;
  for (std::size_t i = 2; i < folders.size(); ++i) {
    auto made = files.make_dir_at(*dir, folders[i]);
    ASSERT_TRUE(made) << made.error().text;
    auto inner = files.open_dir_at(*dir, folders[i]);
    ASSERT_TRUE(inner) << inner.error().text;
    dir = std::move(inner);
  }
  put_file(files, *dir, name + ".part", "the build's file");
  ASSERT_TRUE(files.rename_at(*dir, name + ".part", *dir, name));

  EXPECT_EQ(content_of(files, file_path), "the build's file");
  auto in_folder = files.open_regular_at(*dir, name);
  ASSERT_TRUE(in_folder) << in_folder.error().text;
  in_folder->close();
  auto read = files.open_read(file_path);
  ASSERT_TRUE(read) << read.error().text;
  read->close();
  auto status = files.status(file_path, Links::NoFollow);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->type, Status::Type::File);
  EXPECT_EQ(status->size, 16U);
  auto real = files.real_path(file_path);
  ASSERT_TRUE(real) << real.error().text;
  std::string tail = relative;
  std::replace(tail.begin(), tail.end(), '/', '\\');
  EXPECT_TRUE(text_path::to_text(*real).ends_with(tail)) << text_path::to_text(*real);
  EXPECT_TRUE(files.free_bytes(file_path));
  EXPECT_TRUE(files.free_bytes(root));
  auto locked = files.lock_dir(root, Wait::No);
  ASSERT_TRUE(locked && *locked) << (locked ? "busy" : locked.error().text);
  locked->reset();

  const fs::path moved = root / text_path::to_path(folders[0]) / "moved.jar";
  ASSERT_TRUE(files.rename(file_path, moved));
  EXPECT_EQ(content_of(files, moved), "the build's file");
  ASSERT_TRUE(files.rename(moved, file_path));
  auto names = files.list(*dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{name});

  ASSERT_TRUE(files.remove_at(*dir, name, Status::Type::File));
  dir->close();
  auto top = files.open_dir(root);
  ASSERT_TRUE(top);
  auto removed = remove_tree(files, *top, folders[0]);
  ASSERT_TRUE(removed) << removed.error().text;
  top->close();
  for (fs::path level = root; level != scratch.path(); level = level.parent_path()) {
    ASSERT_TRUE(files.remove_dir(level)) << text_path::to_text(level);
  }
  auto left = files.open_dir(scratch.path());
  ASSERT_TRUE(left);
  EXPECT_EQ(files.list(*left).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// What the launcher removes, replaces or writes again bears the read-only mark: the mark is
// taken off first, and the change made.
TEST(WindowsFiles, ReadOnlyEntriesAreRemovedReplacedAndWritten) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  const struct Case {
    const char* what;
    std::function<void(const fs::path&, const Dir&)> make;  // marks what it makes
    std::function<std::expected<void, IoError>(const fs::path&, const Dir&)> change;
    std::vector<std::string> left;       // the folder's names after the change
    std::optional<std::string> content;  // of "target" after the change
  } cases[] = {
      {"a file removed",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "target", "old");
         mark_read_only(at / "target");
       },
       [&](const fs::path&, const Dir& dir) {
         return files.remove_at(dir, "target", Status::Type::File);
       },
       {},
       std::nullopt},
      {"a folder removed",
       [&](const fs::path& at, const Dir& dir) {
         ASSERT_TRUE(files.make_dir_at(dir, "target"));
         mark_read_only(at / "target");
       },
       [&](const fs::path&, const Dir& dir) {
         return files.remove_at(dir, "target", Status::Type::Dir);
       },
       {},
       std::nullopt},
      {"a folder removed by its whole path",
       [&](const fs::path& at, const Dir& dir) {
         ASSERT_TRUE(files.make_dir_at(dir, "target"));
         mark_read_only(at / "target");
       },
       [&](const fs::path& at, const Dir&) { return files.remove_dir(at / "target"); },
       {},
       std::nullopt},
      {"a file renamed over",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "target", "old");
         mark_read_only(at / "target");
         put_file(files, dir, "new", "new");
       },
       [&](const fs::path&, const Dir& dir) { return files.rename_at(dir, "new", dir, "target"); },
       {"target"},
       "new"},
      {"a file renamed over by whole paths",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "target", "old");
         mark_read_only(at / "target");
         put_file(files, dir, "new", "new");
       },
       [&](const fs::path& at, const Dir&) { return files.rename(at / "new", at / "target"); },
       {"target"},
       "new"},
      {"a marked file renamed",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "new", "new");
         mark_read_only(at / "new");
       },
       [&](const fs::path&, const Dir& dir) { return files.rename_at(dir, "new", dir, "target"); },
       {"target"},
       "new"},
      {"a file written again",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "target", "old");
         mark_read_only(at / "target");
       },
       [&](const fs::path&, const Dir& dir) -> std::expected<void, IoError> {
         auto file = files.create_at(dir, "target", Create::Truncate);
         if (!file) return std::unexpected(file.error());
         return files.write(*file, "new");
       },
       {"target"},
       "new"},
      {"a download resumed",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "target", "old");
         mark_read_only(at / "target");
       },
       [&](const fs::path&, const Dir& dir) -> std::expected<void, IoError> {
         auto file = files.create_at(dir, "target", Create::Keep);
         if (!file) return std::unexpected(file.error());
         return files.write(*file, "n");
       },
       {"target"},
       "nld"},
      {"a log appended to",
       [&](const fs::path& at, const Dir& dir) {
         put_file(files, dir, "target", "old");
         mark_read_only(at / "target");
       },
       [&](const fs::path&, const Dir& dir) -> std::expected<void, IoError> {
         auto file = files.create_at(dir, "target", Create::Append);
         if (!file) return std::unexpected(file.error());
         return files.write(*file, "new");
       },
       {"target"},
       "oldnew"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = scratch.path() / std::to_string(++number);
    ASSERT_TRUE(files.make_dirs(at));
    auto dir = files.open_dir(at);
    ASSERT_TRUE(dir);
    c.make(at, *dir);
    auto changed = c.change(at, *dir);
    ASSERT_TRUE(changed) << changed.error().text;
    auto names = files.list(*dir);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, c.left);
    if (c.content) {
      EXPECT_EQ(content_of(files, at / "target"), *c.content);
    }
  }
}

// A change that still fails once the mark is off leaves the mark where it was.
TEST(WindowsFiles, TheReadOnlyMarkStaysWhenTheChangeFails) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  put_file(files, *dir, "new", "new");
  put_file(files, *dir, "target", "old");
  mark_read_only(scratch.path() / "target");
  // Another program's handle on the target, without the right to delete it under it.
  const auto held = windows::whole_path((scratch.path() / "target").native());
  ASSERT_TRUE(held);
  windows::OwnedHandle holder(::CreateFileW(held->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());
  auto refused = files.rename_at(*dir, "new", *dir, "target");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_passing_conflict(refused.error())) << refused.error().text;
  EXPECT_TRUE(bears_read_only(scratch.path() / "target"));
  holder.reset();
  ASSERT_TRUE(files.rename_at(*dir, "new", *dir, "target"));
  EXPECT_EQ(content_of(files, scratch.path() / "target"), "new");

  // A folder that still holds an entry is not removed, mark or no mark.
  ASSERT_TRUE(files.make_dir_at(*dir, "full"));
  auto full = files.open_dir_at(*dir, "full");
  ASSERT_TRUE(full);
  put_file(files, *full, "inside", "x");
  mark_read_only(scratch.path() / "full");
  const bool marked = bears_read_only(scratch.path() / "full");
  auto kept = files.remove_at(*dir, "full", Status::Type::Dir);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, IoKind::DirectoryNotEmpty) << kept.error().text;
  EXPECT_EQ(bears_read_only(scratch.path() / "full"), marked);
}

// A tree marked read-only by `attrib +R /S /D`, as a player's "Read-only" box leaves a game
// folder, is removed entry by entry.
TEST(WindowsFiles, ATreeMarkedByAttribIsRemoved) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  const fs::path game = scratch.path() / "game";
  ASSERT_TRUE(files.make_dirs(game / "mods" / "strict" / "deep"));
  ASSERT_TRUE(files.make_dirs(game / "natives"));
  for (const char* at : {"mods", "mods/strict", "mods/strict/deep", "natives"}) {
    auto dir = files.open_dir(game / text_path::to_path(at));
    ASSERT_TRUE(dir);
    put_file(files, *dir, "extra.jar", at);
    put_file(files, *dir, "lib.dll", at);
  }
  std::wstring system_folder(MAX_PATH, L'\0');
  system_folder.resize(
      ::GetSystemDirectoryW(system_folder.data(), static_cast<UINT>(system_folder.size())));
  std::wstring line =
      L"\"" + system_folder + L"\\attrib.exe\" +R \"" + game.native() + L"\\*\" /S /D";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &started))
      << ::GetLastError();
  windows::OwnedHandle process(started.hProcess);
  windows::OwnedHandle thread(started.hThread);
  // Seconds under Wine; two minutes bound a busy machine's.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 120'000), WAIT_OBJECT_0)
      << "attrib.exe did not end within 120 s";
  ASSERT_TRUE(bears_read_only(game / "mods" / "strict" / "deep" / "lib.dll"));
  ASSERT_TRUE(bears_read_only(game / "natives" / "extra.jar"));

  auto top = files.open_dir(scratch.path());
  ASSERT_TRUE(top);
  auto removed = remove_tree(files, *top, "game");
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(files.list(*top).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// An entry that bears a name Windows keeps for itself (any program makes one through a "\\?\"
// path) is listed, looked at, opened and removed like any other; the launcher still makes none.
TEST(WindowsFiles, EntriesWithNamesWindowsKeepsAreLookedAtAndRemoved) {
  Scratch scratch("проба");
  ASSERT_FALSE(scratch.path().empty());
  FileSystem& files = system();
  const auto folder = windows::whole_path(scratch.path().native());
  ASSERT_TRUE(folder);
  const VerbatimSweep sweep(scratch.path());
  const struct {
    std::string name;
    bool dir;
  } cases[] = {{"nul.txt", false}, {"con", false},    {"aux.jar", false}, {"COM1.log", false},
               {"trail.", false},  {"space ", false}, {"CONIN$", false},  {"lpt9", true},
               {"prn", true},      {"dots..", false}, {"end ", false},    {"aux", true}};
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = *folder + L"\\" + windows::wide(c.name);
    if (c.dir) {
      ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << ::GetLastError();
      windows::OwnedHandle inside(::CreateFileW((path + L"\\inside").c_str(), GENERIC_WRITE, 0,
                                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                                nullptr));
      ASSERT_TRUE(inside.valid()) << ::GetLastError();
    } else {
      windows::OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(file.valid()) << ::GetLastError();
      DWORD written = 0;
      ASSERT_TRUE(::WriteFile(file.get(), "12345", 5, &written, nullptr));
    }
    made.push_back(c.name);
  }
  auto dir = files.open_dir(scratch.path());
  ASSERT_TRUE(dir);
  auto names = files.list(*dir);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  std::sort(made.begin(), made.end());
  ASSERT_EQ(*names, made);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = files.status_at(*dir, c.name);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(status->type, c.dir ? Status::Type::Dir : Status::Type::File);
    // Still none the launcher makes, nor renames anything to.
    auto refused = files.create_at(*dir, c.name, Create::Keep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "a name Windows keeps for itself");
    EXPECT_FALSE(files.make_dir_at(*dir, c.name));
    if (c.dir) {
      auto inner = files.open_dir_at(*dir, c.name);
      ASSERT_TRUE(inner) << inner.error().text;
      EXPECT_EQ(files.list(*inner).value_or(std::vector<std::string>{}),
                std::vector<std::string>{"inside"});
      auto inside = files.remove_at(*inner, "inside", Status::Type::File);
      ASSERT_TRUE(inside) << inside.error().text;
      inner->close();
      ASSERT_TRUE(files.remove_at(*dir, c.name, Status::Type::Dir));
    } else {
      EXPECT_EQ(status->size, 5U);
      EXPECT_FALSE(files.rename_at(*dir, "plain", *dir, c.name));
      // Moved aside under a name of the launcher's, or removed where it stands.
      if (c.name.size() % 2 == 0) {
        ASSERT_TRUE(files.rename_at(*dir, c.name, *dir, "aside"));
        ASSERT_TRUE(files.remove_at(*dir, "aside", Status::Type::File));
      } else {
        ASSERT_TRUE(files.remove_at(*dir, c.name, Status::Type::File));
      }
    }
  }
  EXPECT_EQ(files.list(*dir).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// The program declares itself able to take paths past MAX_PATH, so that the system's own calls
// made on its behalf (the file dialogs, the loader) take them where the computer allows them.
TEST(WindowsFiles, TheProgramDeclaresLongPaths) {
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no application manifest";
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  const std::string_view manifest(static_cast<const char*>(::LockResource(loaded)),
                                  ::SizeofResource(nullptr, found));
  constexpr std::string_view kLongPathAware =
      R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
      R"(true</longPathAware>)";
  EXPECT_NE(manifest.find(kLongPathAware), std::string_view::npos) << manifest;
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string_view::npos) << manifest;
}

}  // namespace
}  // namespace platform::files
