// The launcher's side of the heap-scan test (core/net_heap_test.cpp): signs in through
// `net::request_json`, releases every object of the HTTP layer, then scans its own writable
// memory for the password and writes what it found to a file.
//
// A program of its own, linked with the core alone, because a test program also loads the
// stand-in servers' HTTP library, whose own start-up allocates through OpenSSL before any code
// of ours runs and so keeps OpenSSL from taking the wiping allocator (the launcher loads no
// such library).
//
// Usage: net_heap_child URL ROOTS_FILE MASKED_PASSWORD RESULT_FILE
// The password comes masked (see platform/testing/memory_scan.h) and is rebuilt a byte at a
// time inside a wiped buffer, so no other copy of it exists in this process. The result file
// gets "clean", or one line per copy found, or what went wrong.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/net.h"
#include "platform/secret.h"
#include "platform/testing/memory_scan.h"

namespace {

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

// Signs in; an empty text when it worked, else what went wrong.
std::string sign_in(const char* url, const char* roots_file, std::string_view masked_password) {
  core::AgentOptions options;
  options.extra_roots = read_file(roots_file);
  const core::Agents agents(options);
  platform::Secret body;
  body.append(R"({"username":"scanned-player","password":")");
  append_unmasked(body, masked_password);
  body.append(R"(","device":{"name":"scan","os":"Linux"}})");
  auto reply =
      core::net::request_json(agents, core::net::Method::Post, url, std::nullopt, body.view());
  if (!reply) return "no sign-in: " + reply.error().text();
  // The answer holds tokens; wiping it is the caller's part.
  platform::wipe(reply->body.data(), reply->body.capacity());
  if (reply->status != 200) return "no sign-in: status " + std::to_string(reply->status);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::ofstream result(argv[4]);
  if (!core::net::init_process()) {
    result << "libcurl or OpenSSL did not take the wiping allocator functions\n";
    return 1;
  }
  if (auto failed = sign_in(argv[1], argv[2], argv[3]); !failed.empty()) {
    result << failed << "\n";
    return 1;
  }
  const std::vector<std::string> needles = {argv[3]};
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
