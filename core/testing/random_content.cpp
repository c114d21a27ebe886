// Test contents; see random_content.h.
#include "core/testing/random_content.h"

#include <cstdint>

namespace core::testing {

std::string random_content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Spreading the seed over all bits keeps nearby seeds from starting nearby sequences.
  std::uint32_t x = 2463534242U ^ (seed * 2654435761U);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace core::testing
