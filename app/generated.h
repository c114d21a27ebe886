// What the build generates for the window context (app/tools/bundle writes the definitions into
// the build tree): the page's file table and the facts of this build.
#pragma once

#include <span>
#include <string_view>

#include "app/page.h"

namespace app::generated {

// The files of app/ui/ and of the page folder the build generates, sorted by key.
[[nodiscard]] std::span<const page::PageFile> page_files();

struct BuildFacts {
  std::string_view version;     // the project's version (CMakeLists.txt)
  std::string_view name;        // the brand's `name`
  std::string_view app_id;      // the brand's `app_id`
  std::string_view update_key;  // the brand's `update_key`
};

[[nodiscard]] BuildFacts build_facts();

}  // namespace app::generated
