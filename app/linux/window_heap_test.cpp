// What the account flows leave in the launcher's memory when the real program runs them from its
// real page: sign-in, a Telegram link, a password change, sign-out, registration and a reset,
// against the stand-in network's program, with the session's real credential store. After each
// flow no password the launcher has handled may remain anywhere in its writable memory, neither
// whole nor its last 12 bytes.
//
// The launcher's side runs in a child process (app/testing/window_heap_child.cpp) linked with the
// launcher's libraries alone; the stand-in network, which knows the secrets, in a third. The
// child is given every password masked, on its input, and writes what it found to a file this
// test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "platform/secret.h"
#include "platform/testing/memory_scan.h"
#include "platform/testing/self_process.h"

extern "C" char** environ;

namespace app {
namespace {

constexpr auto kStartBound = std::chrono::seconds(180);
// The launcher's side: its start and six flows, each bounded by 180 s on its side; the whole
// took 18 minutes at five times the cores' load. Under CTest's 25 minutes for the suite, so that
// a hang is told as one.
constexpr auto kChildBound = std::chrono::seconds(1380);
constexpr auto kStopBound = std::chrono::seconds(60);

// The child and the stand-in network's program, built beside the launcher.
std::string built(const char* relative) {
  return (std::filesystem::path(ORTEG_PROGRAM).parent_path() / relative).lexically_normal();
}

std::string fresh_password() {
  std::string password = "pw-";
  std::ifstream random("/dev/urandom", std::ios::binary);
  for (int i = 0; i < 24; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    password += "abcdefghijklmnopqrstuvwxyz234567"[byte % 32];
  }
  return password;
}

// Starts `args` with `env` added to this environment, its output (both) to `output` when given
// and its input from `input` when given (a descriptor the child alone reads).
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& output = {}, int input = -1) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> vars(env);
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& var : vars) envp.push_back(var.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Wipes the texts it is given when it goes.
struct Wiped {
  std::vector<std::string*> texts;
  ~Wiped() {
    for (std::string* text : texts) platform::wipe(text->data(), text->capacity());
  }
};

// The scan sees this process only: the page's own copies (its fields, its script's values) are
// in the web view's web process, which is another. The password reaches this process as the
// numbers of its UTF-8 bytes, which the window overwrites once read; the engine's buffer of the
// received message, which it frees unwiped, holds those numbers in the engine's own encoding, not
// the text's bytes, and is out of the launcher's reach.
TEST(WindowHeapScan, AccountFlowsLeaveNoPasswordInTheProgramsMemory) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "the program's window and keyring need xvfb-run and dbus-run-session";
  }
  core::testing::TempDir temp;
  const auto devnet_out = temp / "devnet.out";
  const pid_t devnet = spawn({built("../devnet/devnet"), "--ports", "0"}, {}, devnet_out);
  ASSERT_GT(devnet, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(platform::testing::wait_child(pid, kStopBound))
          << "the stand-in network did not end on SIGTERM "
             "within "
          << kStopBound.count() << " s";
    }
  } stop{devnet};

  // The network is up once it has printed its last line.
  std::string out;
  const auto end = std::chrono::steady_clock::now() + kStartBound;
  while ((out = core::testing::read_file(devnet_out)).find("devnet: signed by") ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << out;
    ASSERT_EQ(::waitpid(devnet, nullptr, WNOHANG), 0) << "the network ended: " << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // "devnet: catalog  URL" and "devnet: sign-in  USER / PASSWORD, invite CODE, reset code
  // CODE (…)".
  const auto word_after = [&out](std::string_view label) -> std::string {
    std::size_t at = out.find(label);
    if (at == std::string::npos) return {};
    at = out.find_first_not_of(' ', at + label.size());
    if (at == std::string::npos) return {};
    const std::size_t word_end = out.find_first_of(" ,\n", at);
    return out.substr(at, word_end == std::string::npos ? std::string::npos : word_end - at);
  };
  const std::string catalog = word_after("devnet: catalog");
  const std::string user = word_after("devnet: sign-in");
  std::string password = word_after(" / ");
  std::string invite = word_after(", invite");
  std::string reset_code = word_after(", reset code");
  ASSERT_FALSE(catalog.empty() || user.empty() || password.empty() || invite.empty() ||
               reset_code.empty())
      << out;

  // The secrets go to the child on its input, never on its command line, which every user of
  // the machine reads; every copy here is wiped once handed over.
  using platform::testing::masked;
  std::string secrets;
  secrets.reserve(512);  // the lines fit: no smaller block is left behind unwiped as it grows
  const auto line = [&secrets](std::string text) {
    secrets += text;
    secrets += '\n';
    platform::wipe(text.data(), text.capacity());
  };
  line(masked(password));
  secrets += invite;
  secrets += '\n';
  secrets += reset_code;
  secrets += '\n';
  for (int i = 0; i < 3; ++i) {
    std::string fresh = fresh_password();
    line(masked(fresh));
    platform::wipe(fresh.data(), fresh.capacity());
  }
  const Wiped wiped{{&out, &secrets, &password, &invite, &reset_code}};
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const auto result = temp / "result";
  const pid_t child = spawn({built("window_heap_child"), catalog, user, result.string()},
                            {"LOCALAPPDATA=" + (temp / "data").string()}, {}, pipe_ends[0]);
  ::close(pipe_ends[0]);
  // A pipe holds far more than these few lines: the write does not wait for the child.
  std::size_t sent = 0;
  while (child > 0 && sent < secrets.size()) {
    const ssize_t wrote = ::write(pipe_ends[1], secrets.data() + sent, secrets.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  ::close(pipe_ends[1]);
  ASSERT_GT(child, 0);
  EXPECT_EQ(sent, secrets.size());
  const std::optional<int> status = platform::testing::wait_child(child, kChildBound);
  const std::string found = core::testing::read_file(result);
  ASSERT_TRUE(status) << "the launcher's side did not end within " << kChildBound.count()
                      << " s; its flows so far:\n"
                      << found;
  EXPECT_EQ(*status, 0) << found;
  EXPECT_EQ(found,
            "sign-in clean\ntelegram-link clean\npassword-change clean\nsign-out clean\n"
            "registration clean\nreset clean\n");
}

}  // namespace
}  // namespace app
