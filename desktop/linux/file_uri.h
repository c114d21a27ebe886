// The file URI of an absolute path, as this system's desktop hands files to their handlers: its
// bytes percent-encoded where a URI needs it ("/tmp/a b" gives "file:///tmp/a%20b").
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/opener.h"

namespace desktop::opener {

// Fails for a relative path.
[[nodiscard]] std::expected<std::string, OpenError> file_uri(const std::filesystem::path& path);

}  // namespace desktop::opener
