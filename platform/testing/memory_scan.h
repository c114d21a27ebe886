// For tests that check a secret is gone from memory: scans every private writable mapping of the
// running process (heap, anonymous mappings, stacks, libraries' data) for given byte strings.
//
// The scanner must not hold what it looks for, or it would find itself: each needle is given
// masked (every byte XOR-ed with `kScanMask`) and compared unmasked byte by byte. Memory is read
// through /proc/self/mem into a buffer mapped apart from the heap, so unmapped or guard pages
// read as errors instead of faults. Mappings larger than `kLargestScanned` are skipped: they are
// the sanitizers' shadow and reserve, which hold no program data.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

inline constexpr unsigned char kScanMask = 0xa5;
inline constexpr std::uint64_t kLargestScanned = std::uint64_t{4} << 30;

// `text` with every byte masked; what a test hands the scanner (and a child process) instead of
// the secret itself.
inline std::string masked(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kScanMask);
  return out;
}

// One place where a needle was found.
struct Sighting {
  std::size_t needle = 0;  // its index among the needles
  std::uintptr_t address = 0;
  std::string mapping{};  // the line of /proc/self/maps it lies in
};

// Every place in this process's writable private memory holding one of the `masked_needles`
// (each at least 4 bytes). An empty result with `ok` false means the scan itself failed.
struct ScanResult {
  bool ok = false;
  std::uint64_t scanned = 0;  // bytes read
  std::vector<Sighting> sightings{};
};

// Calls `found(i)` for every place `i` in `buffer[0, filled)` where `masked_needle` (unmasked)
// starts, but for places whose whole match lies in the first `carried` bytes. The first byte is
// sought with memchr, which runs over the zero pages that make up most of a sanitized program's
// memory at memory speed; the comparing loop reads only the scanner's own buffer, so it goes
// without the sanitizer's check of every byte, which made a scan take minutes.
template <typename Found>
__attribute__((no_sanitize("address"))) inline void find_masked(const unsigned char* buffer,
                                                                std::size_t filled,
                                                                std::size_t carried,
                                                                const std::string& masked_needle,
                                                                Found found) {
  const std::size_t size = masked_needle.size();
  if (size == 0 || size > filled) return;
  const auto first = static_cast<unsigned char>(masked_needle[0]) ^ kScanMask;
  const std::size_t last_start = filled - size;
  for (std::size_t i = 0; i <= last_start; ++i) {
    const void* hit = std::memchr(buffer + i, first, last_start - i + 1);
    if (hit == nullptr) return;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer);
    // Places already seen in the carried tail are skipped.
    if (i + size <= carried) continue;
    std::size_t k = 1;
    while (k < size &&
           buffer[i + k] == (static_cast<unsigned char>(masked_needle[k]) ^ kScanMask)) {
      ++k;
    }
    if (k == size) found(i);
  }
}

inline ScanResult scan_own_memory(const std::vector<std::string>& masked_needles) {
  ScanResult result;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::size_t longest = 0;
  for (const auto& n : masked_needles) longest = std::max(longest, n.size());
  if (longest < 4) return result;
  // Room for a chunk plus the tail of the previous one, so a needle across two chunks is seen.
  const std::size_t room = kChunk + longest;
  void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return result;
  auto* buffer = static_cast<unsigned char*>(mapped);
  const auto own = reinterpret_cast<std::uintptr_t>(mapped);

  std::vector<std::string> lines;
  if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) lines.emplace_back(line);
    std::fclose(maps);
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0 || lines.empty()) {
    if (mem >= 0) ::close(mem);
    ::munmap(mapped, room);
    return result;
  }
  for (const auto& line : lines) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
    if (begin == own || end - begin > kLargestScanned) continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    std::size_t carried = 0;  // bytes of the previous chunk kept at the buffer's start
    for (unsigned long long at = begin; at < end; at += kChunk) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<unsigned long long>(kChunk, end - at));
      const ssize_t got = ::pread(mem, buffer + carried, want, static_cast<off_t>(at));
      if (got <= 0) {
        carried = 0;
        continue;
      }
      result.scanned += static_cast<std::uint64_t>(got);
      const std::size_t filled = carried + static_cast<std::size_t>(got);
      const std::uintptr_t base = static_cast<std::uintptr_t>(at) - carried;
      for (std::size_t n = 0; n < masked_needles.size(); ++n) {
        find_masked(buffer, filled, carried, masked_needles[n], [&](std::size_t i) {
          result.sightings.push_back({n, base + i, line});
        });
      }
      carried = std::min(longest - 1, filled);
      std::memmove(buffer, buffer + filled - carried, carried);
    }
  }
  ::close(mem);
  std::memset(buffer, 0, room);
  ::munmap(mapped, room);
  result.ok = true;
  return result;
}

}  // namespace platform::testing
