// The launcher's side of the heap-scan test (core/net/net_heap_test.cpp): signs in, asks "/me",
// asks for a Telegram link and refreshes the session through the account client, keeps the session
// in a vault of its own, releases every object of the launcher, then scans its own writable memory
// for the password, every token and the link, and writes what it found to a file.
//
// A program of its own, linked with the core alone, because a test program also loads the
// stand-in servers' HTTP library, whose own start-up allocates through OpenSSL before any code
// of ours runs and so keeps OpenSSL from taking the wiping allocator (the launcher loads no
// such library).
//
// Usage: net_heap_child BASE ROOTS_FILE RESULT_FILE DATA_FOLDER, with the password on the input
// (never on the command line, which every user of the machine reads).
// The password comes masked (see platform/testing/memory_scan.h) and is rebuilt a byte at a
// time inside a wiped buffer, so no other copy of it exists in this process. Each secret the
// calls bring is masked in place of a copy of it as soon as it arrives, so the scanner holds no
// plain copy either. The result file gets "clean", or one line per copy found, or what went
// wrong.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/account/calls.h"
#include "core/account/session.h"
#include "core/files/data_dir.h"
#include "core/net/http.h"
#include "core/testing/faulty_env.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/testing/memory_scan.h"

namespace {

constexpr std::string_view kUser = "scanned-player";

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends the unmasked form of `masked` to `out` a byte at a time.
void append_unmasked(platform::Secret& out, std::string_view masked) {
  for (char c : masked) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ platform::testing::kScanMask));
  }
}

// Every call a signed-in launcher makes with secrets; an empty text when all worked, else what
// went wrong. The masked form of each secret met is added to `needles`.
std::string run_calls(const char* base, const char* roots_file, std::string_view masked_password,
                      const char* data_folder, std::vector<std::string>& needles) {
  core::AgentOptions options;
  options.extra_roots = read_file(roots_file);
  const core::Agents agents(options);
  core::testing::MemoryStore store;
  const core::Env env{.clock = platform::clock::system(),
                      .files = platform::files::system(),
                      .credentials = store,
                      .processes = platform::process::system()};
  const core::DataDir data(env, data_folder);
  const core::AccountClient client{.agents = agents, .base = base, .data = data};
  platform::Secret password;
  append_unmasked(password, masked_password);

  auto session = core::account::login(client, kUser, password.view());
  if (!session) return "no sign-in: " + session.error().text();
  if (!session->kept) return "the session was not kept";
  needles.push_back(platform::testing::masked(session->access_token.view()));
  needles.push_back(platform::testing::masked(session->refresh_token.view()));

  if (auto me = core::account::me(client, *session); !me) return "no /me: " + me.error().text();

  auto link = core::account::link_telegram(client, *session, password.view());
  if (!link) return "no Telegram link: " + link.error().text();
  // The caller's part: the link is a secret too.
  needles.push_back(platform::testing::masked(link->url));
  platform::wipe(link->url.data(), link->url.capacity());

  if (auto renewed = session->refresh(client); !renewed) {
    return "no refresh: " + renewed.error().text();
  }
  needles.push_back(platform::testing::masked(session->access_token.view()));
  needles.push_back(platform::testing::masked(session->refresh_token.view()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::ofstream result(argv[3]);
  if (!core::net::init_process()) {
    result << "libcurl or OpenSSL did not take the wiping allocator functions\n";
    return 1;
  }
  // The masked password, read without a buffer of the library's own.
  std::string masked;
  masked.reserve(256);
  char byte = 0;
  while (true) {
    const ssize_t got = ::read(0, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == '\n') break;
    masked += byte;
  }
  std::vector<std::string> needles = {masked};
  needles.reserve(8);
  if (auto failed = run_calls(argv[1], argv[2], masked, argv[4], needles); !failed.empty()) {
    result << failed << "\n";
    return 1;
  }
  const auto scan = platform::testing::scan_own_memory(needles);
  if (!scan.ok || scan.scanned == 0) {
    result << "the scan failed\n";
    return 1;
  }
  if (scan.sightings.empty()) {
    result << "clean\n";
    return 0;
  }
  for (const auto& seen : scan.sightings) {
    result << "secret " << seen.needle << " at 0x" << std::hex << seen.address << std::dec << " in "
           << seen.mapping;
  }
  return 1;
}
