// What every system shares of the process facility: paths compared as the system compares
// names, a name at a time (the system's side says when two names are one).
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/side.h"
#include "platform/text_path.h"

namespace platform::process {

std::optional<std::string> path_inside(const std::filesystem::path& folder,
                                       const std::filesystem::path& path) {
  auto at = path.begin();
  for (const auto& name : folder) {
    if (name.empty()) continue;
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || !side::same_name(*at, name)) return std::nullopt;
    ++at;
  }
  std::string below;
  for (; at != path.end(); ++at) {
    if (at->empty()) continue;
    if (!below.empty()) below += '/';
    below += text_path::to_text(*at);
  }
  if (below.empty()) return std::nullopt;
  return below;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto left = a.begin(), right = b.begin();
  for (;;) {
    while (left != a.end() && left->empty()) ++left;
    while (right != b.end() && right->empty()) ++right;
    if (left == a.end() || right == b.end()) return left == a.end() && right == b.end();
    if (!side::same_name(*left, *right)) return false;
    ++left;
    ++right;
  }
}

}  // namespace platform::process
