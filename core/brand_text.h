// The brand configuration of this edition: the TOML text of the brand file chosen when the
// build was configured (the development edition's brand.toml unless ORTEG_BRAND names another),
// compiled into the program byte for byte. Reading and checking it is the shell's.
#pragma once

#include <string_view>

namespace core::brand_text {

// The file's bytes, exactly as they stood at build time.
[[nodiscard]] std::string_view embedded();

}  // namespace core::brand_text
