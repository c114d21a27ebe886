// Bytes for files a test downloads, lays out or hashes: large amounts made quickly, and the
// bytes of two seeds differing at almost every place, so that a content cut, shifted or mixed
// with another never hashes like the one that was meant.
#pragma once

#include <cstddef>
#include <string>

namespace core::testing {

// `size` bytes of a xorshift sequence started from `seed`; the same seed gives the same bytes.
[[nodiscard]] std::string random_content(std::size_t size, unsigned seed = 1);

}  // namespace core::testing
