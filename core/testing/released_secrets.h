// A watch on released secret memory, for tests that check a secret was wiped when it went.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::testing {

// Every block of secret memory released while it is alive: its bytes just before the wipe and
// whether it was all zero just after.
class ReleasedSecrets {
 public:
  struct Block {
    std::string before;
    bool zero_after = false;
  };

  ReleasedSecrets();
  ~ReleasedSecrets();
  ReleasedSecrets(const ReleasedSecrets&) = delete;
  ReleasedSecrets& operator=(const ReleasedSecrets&) = delete;

  [[nodiscard]] std::vector<Block> seen() const;
  // The index of the first released block whose bytes began with `prefix`; -1 when none.
  [[nodiscard]] int find(std::string_view prefix) const;
};

}  // namespace core::testing
