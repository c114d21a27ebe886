// Download throughput of the HTTP layer against curl on the same files in the same run, hashing
// included.
//
// The race (bench/download_race.h) of 500 objects of 1 MiB and 4,000 of 16 KiB:
// - ours: this program started again as a fresh process (`net_bench --fetch LIST OUT`), whose
//   eight threads each run `net::download_to_file` one object at a time into a file that hashes
//   the bytes with SHA-256 as they arrive, as the launcher's downloads do, and check each digest;
//   the fresh process makes no large allocation before its downloads (one would raise the C
//   library's allocation thresholds and hide a cost paid per request);
// - curl, which hashes nothing.
// Every downloaded file is checked against its source's size. The goals are at most 1.0 for
// the 16 KiB set and at most 0.6 for the 1 MiB set. Not a test: run it by hand from a Release
// build folder.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/download_race.h"
#include "core/net/http.h"

namespace {

namespace fs = std::filesystem;
using bench::race::Object;

constexpr int kWorkers = 8;

// --- the fetching process ------------------------------------------------------------------

// A download file that hashes what is written to it.
class HashingFile final : public core::DownloadFile {
 public:
  explicit HashingFile(int fd) : file_(fd), digest_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
  }
  ~HashingFile() override { EVP_MD_CTX_free(digest_); }
  HashingFile(const HashingFile&) = delete;
  HashingFile& operator=(const HashingFile&) = delete;

  std::expected<void, core::IoError> cut(std::uint64_t length) override {
    // A restart from 0 starts the digest again; nothing here resumes from elsewhere.
    if (length != 0) return std::unexpected(core::IoError::from_errno(EINVAL));
    EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
    // The file was made empty when it was opened. On ext4 a file cut to 0 is flushed to the
    // disk when it is closed, which the launcher's downloads avoid for a fresh file too.
    if (!written_) return {};
    written_ = false;
    return file_.cut(0);
  }
  std::expected<void, core::IoError> write(std::span<const std::uint8_t> bytes) override {
    if (EVP_DigestUpdate(digest_, bytes.data(), bytes.size()) != 1)
      return std::unexpected(core::IoError::from_errno(EIO));
    written_ = true;
    return file_.write(bytes);
  }
  std::string hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_, out.data(), &length) != 1) return {};
    return bench::race::hex(out.data(), length);
  }

 private:
  core::DescriptorFile file_;
  EVP_MD_CTX* digest_;
  bool written_ = false;
};

int fetch(const char* list_path, const fs::path& out) {
  const std::deque<Object> objects = bench::race::read_list(list_path);
  if (objects.empty()) return 1;
  const core::Agents agents;
  std::atomic<std::size_t> next = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < objects.size(); i = next++) {
        const auto& object = objects[i];
        const int fd =
            ::open((out / object.name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          ++failures;
          continue;
        }
        HashingFile file(fd);
        auto done = core::net::download_to_file(agents, object.url, file, 0, object.size, {});
        if (!done) {
          fmt::print(stderr, "{}: {}\n", object.url, done.error().text());
          ++failures;
        } else if (file.hex_digest() != object.sha256) {
          fmt::print(stderr, "{}: wrong digest\n", object.url);
          ++failures;
        }
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3]);
  const auto options = bench::race::options_of(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: net_bench [--set large|small] [--rounds N] [--smoke]\n");
    return 2;
  }
  return bench::race::race(
      {{"large", 500, 1 << 20, 0.6}, {"small", 4000, 16 << 10, 1.0}},
      {.program = "net_bench",
       .run = [](const fs::path& list,
                 const fs::path& out) { return bench::race::run_self("--fetch", list, out); },
       .name_of = [](const Object& object) { return object.name; }},
      *options);
}
