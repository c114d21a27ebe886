// What must be done to make an instance folder hold a build: the repair plan of the build scan,
// which the layout carries out. Indexes point into the files and steps of the platform that was
// scanned; relative paths have "/" between their parts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace core {

struct ScanPlan {
  // Files to download or take from the distribution. Ascending, each once.
  std::vector<std::size_t> files_to_bring = {};
  // Post-install steps that make a file that must be brought. Ascending, each once.
  std::vector<std::size_t> steps_to_run = {};
  // Where a build file or a folder on the way must be but something else stands. Byte order.
  std::vector<std::string> in_the_way = {};
  // Strict folders, as the build spells them, that are not folders on disk.
  std::vector<std::string> folders_to_make = {};
  // Entries inside strict folders that the build does not name.
  std::vector<std::string> extra = {};
  // Files that lack the right to be run although the build marks them runnable.
  std::vector<std::size_t> not_executable = {};

  friend bool operator==(const ScanPlan&, const ScanPlan&) = default;
};

}  // namespace core
