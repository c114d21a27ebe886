// What a sign-in leaves in the launcher's memory: after a password went to the stand-in account
// service through `net::request_json` (over http and over https) and every object of the HTTP
// layer was released, no copy of the password may remain anywhere in the process's writable
// memory, freed blocks of libcurl and OpenSSL included.
//
// The launcher's side runs in a child process (this program started again), so that the stand-in
// service, which must know the password, lives in another process. The child is given the secrets
// masked, rebuilds them straight into `platform::Secret` buffers, signs in, releases everything
// and scans itself; it writes what it found to a file the parent reads. The list of secrets is
// open: tokens join it once the session holds them as secrets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/net.h"
#include "core/test_util.h"
#include "devnet/accounts.h"
#include "devnet/authority.h"
#include "devnet/site.h"
#include "platform/secret.h"
#include "platform/testing/memory_scan.h"
#include "platform/testing/self_process.h"

namespace core {
namespace {

constexpr const char* kUrlVar = "ORTEG_HEAP_SCAN_URL";
constexpr const char* kRootsVar = "ORTEG_HEAP_SCAN_ROOTS";
constexpr const char* kPasswordVar = "ORTEG_HEAP_SCAN_PASSWORD";
constexpr const char* kResultVar = "ORTEG_HEAP_SCAN_RESULT";
constexpr std::string_view kUser = "scanned-player";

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

// Appends the unmasked form of `masked` to `out` a byte at a time, so that the secret exists only
// inside the wiped buffer.
void append_unmasked(platform::Secret& out, std::string_view masked) {
  for (char c : masked)
    out.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ platform::testing::kScanMask));
}

struct Scheme {
  const char* name;
  bool tls;
};

class NetHeapScan : public ::testing::TestWithParam<Scheme> {};

TEST_P(NetHeapScan, SignInLeavesNoPasswordInMemory) {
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
  const int status = platform::testing::run_self(
      "NetHeapScanChild.*", {std::string(kUrlVar) + "=" + (*site)->url("/api/v1/auth/login"),
                             std::string(kRootsVar) + "=" + roots.string(),
                             std::string(kPasswordVar) + "=" + platform::testing::masked(password),
                             std::string(kResultVar) + "=" + result.string()});
  EXPECT_EQ(status, 0);
  const std::string found = testing::read_file(result);
  EXPECT_EQ(found, "clean\n") << "the child found: " << found;
  EXPECT_EQ(accounts.live_sessions(kUser), 1U);
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetHeapScan,
                         ::testing::Values(Scheme{"http", false}, Scheme{"https", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// The launcher's side; runs only as the child of the test above.
TEST(NetHeapScanChild, SignInThenScan) {
  const char* url = std::getenv(kUrlVar);
  const char* roots_file = std::getenv(kRootsVar);
  const char* masked_password = std::getenv(kPasswordVar);
  const char* result_file = std::getenv(kResultVar);
  if (url == nullptr || roots_file == nullptr || masked_password == nullptr ||
      result_file == nullptr) {
    GTEST_SKIP() << "runs as the child of NetHeapScan";
  }
  std::ofstream result(result_file);
  {
    AgentOptions options;
    options.extra_roots = testing::read_file(roots_file);
    const Agents agents(options);
    platform::Secret body;
    body.append(R"({"username":")");
    body.append(kUser);
    body.append(R"(","password":")");
    append_unmasked(body, masked_password);
    body.append(R"(","device":{"name":"scan","os":"Linux"}})");
    auto reply = net::request_json(agents, net::Method::Post, url, std::nullopt, body.view());
    if (!reply || reply->status != 200) {
      result << "no sign-in: " << (reply ? std::to_string(reply->status) : reply.error().text())
             << "\n";
      return;
    }
    // The answer holds tokens; the caller's part is to wipe it.
    platform::wipe(reply->body.data(), reply->body.capacity());
  }
  const std::vector<std::string> needles = {masked_password};
  const auto scan = platform::testing::scan_own_memory(needles);
  if (!scan.ok || scan.scanned == 0) {
    result << "the scan failed\n";
    return;
  }
  if (scan.sightings.empty()) {
    result << "clean\n";
    return;
  }
  for (const auto& seen : scan.sightings) {
    result << "secret " << seen.needle << " at 0x" << std::hex << seen.address << std::dec << " in "
           << seen.mapping;
  }
}

}  // namespace
}  // namespace core
