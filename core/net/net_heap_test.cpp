// What the account calls leave in the launcher's memory: after a sign-in, "/me", a Telegram link
// and a refresh against the stand-in account service (over http and over https), with every
// object of the launcher released, no copy of the password, of any token or of the link may
// remain anywhere in the process's writable memory, freed blocks of libcurl and OpenSSL included.
//
// The launcher's side runs in a child process, core/testing/net_heap_child.cpp (a program linked
// with the core alone, as the launcher is), so that the stand-in service, which must know the
// secrets, lives in another process. The child is given the password masked, rebuilds it straight
// into a `platform::Secret`, makes the calls, masks each secret it is given as it arrives,
// releases everything and scans itself; it writes what it found to a file the parent reads.
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(NetHeapStandIn, RunsOnLinuxOnly) {
  GTEST_SKIP() << "the heap scan starts the stand-in sites in this process and scans a forked "
                  "child's memory: Linux only";
}
#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "devnet/accounts.h"
#include "devnet/authority.h"
#include "devnet/site.h"
#include "platform/testing/memory_scan.h"
#include "platform/testing/self_process.h"

extern "C" char** environ;

namespace core {
namespace {

constexpr std::string_view kUser = "scanned-player";
// The child signs in and out and scans its memory: seconds; minutes at most on a busy machine.
constexpr std::chrono::seconds kChildBound{300};

// A password no other test uses, made fresh for each run.
std::string fresh_password() {
  std::string password = "pw-";
  std::ifstream random("/dev/urandom", std::ios::binary);
  for (int i = 0; i < 24; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    password += "abcdefghijklmnopqrstuvwxyz234567"[byte % 32];
  }
  return password;
}

struct Scheme {
  const char* name;
  bool tls;
};

class NetHeapScan : public ::testing::TestWithParam<Scheme> {};

TEST_P(NetHeapScan, AccountCallsLeaveNoSecretInMemory) {
  testing::TempDir temp;
  std::unique_ptr<devnet::Authority> authority;
  if (GetParam().tls) {
    auto made = devnet::Authority::create();
    ASSERT_TRUE(made) << made.error();
    authority = std::make_unique<devnet::Authority>(std::move(*made));
  }
  auto site = devnet::Site::start({.tls = authority.get()});
  ASSERT_TRUE(site) << site.error();
  devnet::Accounts accounts(**site);
  const std::string password = fresh_password();
  accounts.add_account(std::string(kUser), password);

  const auto roots = temp / "roots.pem";
  testing::write_file(roots, authority ? authority->root_pem() : std::string());
  const auto result = temp / "result";
  // Built beside this test program.
  const std::string child =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "net_heap_child").string();
  const std::string base = (*site)->url();
  const std::string masked = platform::testing::masked(password);
  const std::string roots_file = roots.string();
  const std::string result_file = result.string();
  const std::string data_folder = (temp / "data").string();
  char* argv[] = {const_cast<char*>(child.c_str()),       const_cast<char*>(base.c_str()),
                  const_cast<char*>(roots_file.c_str()),  const_cast<char*>(result_file.c_str()),
                  const_cast<char*>(data_folder.c_str()), nullptr};
  // The password goes to the child on its input, never on its command line, which every user of
  // the machine reads; a pipe holds it whole, so the write does not wait for the child.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, child.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[0]);
  const std::string line = masked + "\n";
  const bool sent =
      ::write(pipe_ends[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(pipe_ends[1]);
  ASSERT_EQ(spawned, 0) << child;
  EXPECT_TRUE(sent);
  const auto status = platform::testing::wait_child(pid, kChildBound);
  const std::string found = testing::read_file(result);
  ASSERT_TRUE(status) << "the child did not end within " << kChildBound.count()
                      << " s; it found: " << found;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(found, "clean\n") << "the child found: " << found;
  EXPECT_EQ(accounts.live_sessions(kUser), 1U);
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetHeapScan,
                         ::testing::Values(Scheme{"http", false}, Scheme{"https", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace core
#endif  // _WIN32
