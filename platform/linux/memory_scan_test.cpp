#include "platform/testing/memory_scan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace platform::testing {
namespace {

// Writes the unmasked `masked_text` at `at`; the test's own copies stay masked.
void plant(unsigned char* at, const std::string& masked_text) {
  for (std::size_t i = 0; i < masked_text.size(); ++i) {
    at[i] = static_cast<unsigned char>(masked_text[i]) ^ kScanMask;
  }
}

TEST(MemoryScan, FindsEveryPlaceButThoseWhollyInTheCarriedTail) {
  const std::string needle = masked("s3cr3t-w0rd");
  struct Case {
    const char* what;
    std::vector<std::size_t> planted;
    std::size_t carried;
    std::vector<std::size_t> found;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, 0, {}},
           {"at the start and the very end", {0, 64 - 11}, 0, {0, 64 - 11}},
           {"overlapping its first byte twice", {5, 20}, 0, {5, 20}},
           {"wholly in the carried tail", {2, 30}, 16, {30}},
           {"across the tail's end", {10}, 16, {10}},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> buffer(64, 0);
    buffer[3] = static_cast<unsigned char>(needle[0]) ^ kScanMask;  // a lone first byte
    for (const std::size_t at : c.planted) plant(buffer.data() + at, needle);
    std::vector<std::size_t> found;
    find_masked(buffer.data(), buffer.size(), c.carried, needle,
                [&](std::size_t i) { found.push_back(i); });
    EXPECT_EQ(found, c.found);
    std::memset(buffer.data(), 0, buffer.size());
  }
}

// A secret that straddles two of the scanner's reads of one mapping is found once. The mapping
// has inaccessible pages on both sides, so it stays apart from its neighbours and the scanner's
// reads (1 MiB each) begin where it begins.
TEST(MemoryScan, FindsASecretAcrossTwoReadsOnce) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kSize = std::size_t{4} << 20;
  void* mapped = ::mmap(nullptr, kSize + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapped) + page;
  ASSERT_EQ(::mprotect(bytes, kSize, PROT_READ | PROT_WRITE), 0);
  const std::string needle = masked("straddling-secret");
  const std::size_t at = (std::size_t{1} << 20) - 5;
  plant(bytes + at, needle);

  const ScanResult result = scan_own_memory({needle, masked("never-written-text")});
  std::memset(bytes + at, 0, needle.size());
  ::munmap(mapped, kSize + 2 * page);

  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.sightings.size(), 1U);
  EXPECT_EQ(result.sightings[0].needle, 0U);
  EXPECT_EQ(result.sightings[0].address, reinterpret_cast<std::uintptr_t>(bytes + at));
}

}  // namespace
}  // namespace platform::testing
