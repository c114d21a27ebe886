// The HTTP layer, the files and the credential vault on Windows against the stand-in network
// running as a Linux program beside the test (core/testing/remote_devnet.h): a published file
// downloaded whole and resumed into a folder with a Cyrillic name, and a sign-in kept in the
// system's credential store and forgotten at sign-out. On Linux the in-process stand-in tests
// (http_test.cpp, the account tests) cover these calls and much more.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <string>

#include "core/account/session.h"
#include "core/files/data_dir.h"
#include "core/files/files.h"
#include "core/net/http.h"
#include "core/testing/remote_devnet.h"
#include "core/testing/temp_dir.h"
#include "proto/hash.h"

namespace core {
namespace {

namespace files_api = platform::files;
const Env& sys = Env::system();

class RemoteNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::remote_devnet();
    if (!found) GTEST_SKIP() << testing::kNoRemoteDevnet;
    devnet_ = std::move(*found);
  }

  testing::RemoteDevnet devnet_;
  testing::TempDir temp_;
  Agents agents_;
};

// The manifest the stand-in published, fetched over 127.0.0.1 by the Windows network stack:
// whole into memory, and into a file that held its first half (a resumed download, asked with
// a range), and both hash as published.
TEST_F(RemoteNetwork, DownloadsAPublishedFileWholeAndResumed) {
  const auto digest = proto::Sha256::parse(devnet_.manifest);
  ASSERT_TRUE(digest) << devnet_.manifest;
  const proto::FileRef published{*digest, devnet_.manifest_size};
  const std::string url = devnet_.dist + "/" + proto::hash::manifest_path(*digest);

  auto whole = net::get_bytes(agents_, url, 16 << 20);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(proto::hash::check_file(published, *whole));

  const auto folder = temp_ / "Загрузки";
  ASSERT_TRUE(sys.files.make_dirs(folder));
  auto dir = sys.files.open_dir(folder);
  ASSERT_TRUE(dir);
  auto file = sys.files.create_at(*dir, "manifest.json", files_api::Create::Truncate);
  ASSERT_TRUE(file);
  const std::string_view half = std::string_view(*whole).substr(0, whole->size() / 2);
  ASSERT_TRUE(sys.files.write(*file, half));
  {
    DescriptorFile target(sys.files, *file);
    auto resumed = net::download_to_file(agents_, url, target, half.size(), published.size, {});
    ASSERT_TRUE(resumed) << resumed.error().text();
  }
  ASSERT_TRUE(sys.files.close(*file));
  auto hashed = files::hash_file(sys, folder / "manifest.json");
  ASSERT_TRUE(hashed) << hashed.error().text;
  EXPECT_EQ(*hashed, published);
}

// The development account signs in; the session is kept in the credential manager under the
// data folder's entry (a Cyrillic profile's), a wrong password touches none, and signing out
// forgets it.
TEST_F(RemoteNetwork, SignInIsKeptInTheCredentialStoreUntilSignOut) {
  const DataDir data(sys, temp_ / "Пётр/AppData/Local/Orteg");
  const AccountClient client{.agents = agents_, .base = devnet_.accounts, .data = data};

  auto refused = account::login(client, devnet_.user, devnet_.password + "-wrong");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(account::load_kept(data));

  auto session = account::login(client, devnet_.user, devnet_.password);
  ASSERT_TRUE(session) << session.error().text();
  const auto kept = account::load_kept(data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->account.username, devnet_.user);

  auto out = account::logout(client, std::move(*session));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(account::load_kept(data));
}

}  // namespace
}  // namespace core
#endif  // _WIN32
