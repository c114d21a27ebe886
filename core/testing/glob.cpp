/*
 * Matches by recursion, cutting the pattern at its first star each time.
 */
#include "core/testing/glob.h"

namespace core::testing {

bool glob(std::string_view text, std::string_view pattern) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  // Includes skip == text.size(), so a star's rest can match the empty tail: "a*" matches "a".
  for (std::size_t skip = 0; skip <= text.size(); ++skip) {
    if (glob(text.substr(skip), pattern)) return true;
  }
  return false;
}

}  // namespace core::testing
