// Matching a text against a pattern in which "*" stands for any run of characters, for tests
// whose expected texts hold parts that vary (a system's error message, a port).
#pragma once

#include <string_view>

namespace core::testing {

// Whether `text` matches `pattern`; everything but "*" must match exactly.
[[nodiscard]] bool glob(std::string_view text, std::string_view pattern);

}  // namespace core::testing
