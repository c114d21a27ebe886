// The zip writer: an archive made in memory from named entries, for the support report.
//
// Every entry is deflated at level 6 and dated 1980-01-01 00:00:00, the earliest date the format
// can hold, so that an archive tells nothing of when or where its files were made; names are
// marked as UTF-8 where they go beyond ASCII. The entries stand in the archive in the order given.
// The bytes come back to the caller, who writes them where and how it chooses.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::zip {

struct Entry {
  std::string_view name;   // "/" between folders
  std::string_view bytes;  // the content
};

// The archive writer's complaint, in its own words.
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

// The whole archive of `entries`.
[[nodiscard]] std::expected<std::string, Error> archive(std::span<const Entry> entries);

}  // namespace platform::zip
