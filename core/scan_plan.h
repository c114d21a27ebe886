// What a scan of a game folder found different from its build: the repair plan that the
// downloads, the layout and the post-install steps carry out. The scan fills it; the others only
// read it.
//
// Indexes point into the lists of the `proto::Platform` the plan was made for and are only
// meaningful with that platform.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace core {

struct ScanPlan {
  // Files whose source is a download or the distribution and that must be brought: indexes into
  // `Platform::files`, ascending, each once.
  std::vector<std::size_t> files_to_bring;
  // Steps that make a file that must be brought: indexes into `Platform::steps`, ascending.
  std::vector<std::size_t> steps_to_run;
  // Relative paths ("/" between parts) where something stands in the way of the build, in byte
  // order.
  std::vector<std::string> in_the_way;
  // Strict folders to make, as the manifest spells them, in the manifest's order.
  std::vector<std::string> folders_to_make;
  // Entries inside strict folders that the build does not name, in walk order, with the
  // system's own separator and names.
  std::vector<std::filesystem::path> extra;
  // Files that must be made executable: indexes into `Platform::files`.
  std::vector<std::size_t> not_executable;
};

}  // namespace core
