// brand_judge: the build's judge of a brand file, which cmake/OrtegBrand.cmake builds and runs
// when the build is configured, before anything compiles.
//
//   brand_judge --brand <file> [--release <the development edition's brand file>]
//
// The brand is loaded by setup's own function (`app::load_brand`: the reading, the fields' rules,
// the build keys), so the build refuses what the program would refuse at start, in the
// program's words, with the file's name where the program says "brand.toml". With --release the
// brand is a release edition's, which moreover trusts no key whose secret lies in this
// repository (repository_keys.h), as a build key or as its update key, and does not take the
// development edition's `app_id` (its single-instance guard, its installer's mutex) or `folder`
// (its data folder): each such field gets a line of its own saying what to change.
//
// When the brand passes, prints "name=<the product name>" (the signature's description) and
// exits 0. Otherwise it prints the reasons on the error output and exits 1 when the program
// would refuse the brand, 3 when a release edition must change what it names, 2 for a wrong call
// or a file it cannot read.
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/brand.h"
#include "app/tools/repository_keys.h"
#include "app/tools/tool_files.h"
#include "proto/base64.h"

namespace {

constexpr std::string_view kUsage = "usage: brand_judge --brand FILE [--release DEVELOPMENT_FILE]";
constexpr std::string_view kBuildKey =
    "build_keys: {} is {}: list the network's own catalog keys instead";
constexpr std::string_view kUpdateKey =
    "update_key: its key {} is {}: make the edition's own update key (README, \"Making a "
    "release\", step 2)";
constexpr std::string_view kDevelopmentField =
    "{}: \"{}\" is the development edition's {}: give the release its own";
constexpr std::string_view kAppIdRole = "(its single-instance guard and installer)";
constexpr std::string_view kFolderRole = "(its data folder)";

struct Options {
  std::string brand;
  std::optional<std::string> development;  // present for a release
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--brand") {
      options.brand = argv[i + 1];
    } else if (arg == "--release") {
      options.development = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.brand.empty()) return std::nullopt;
  return options;
}

// The brand of `file`, or the exit code after saying why not: 1 when the program would refuse
// it, 2 when it cannot be read.
std::expected<app::LoadedBrand, int> load(const std::string& file) {
  const auto text = app::tools::read_file(file);
  if (!text) {
    fmt::print(stderr, "{}\n", text.error().text);
    return std::unexpected(2);
  }
  auto loaded = app::load_brand(*text, file);
  if (!loaded) {
    fmt::print(stderr, "{}\n", loaded.error().text);
    return std::unexpected(1);
  }
  return std::move(*loaded);
}

// What a release edition must change, one line a field.
std::vector<std::string> release_faults(const proto::Brand& brand,
                                        const proto::Brand& development) {
  std::vector<std::string> faults;
  for (const std::string& text : brand.build_keys) {
    app::tools::Ed25519Key key{};
    if (!proto::base64::decode_exact(text, key)) continue;  // load_brand refused it already
    if (const auto where = app::tools::repository_secret(key)) {
      faults.push_back(fmt::format(kBuildKey, text, *where));
    }
  }
  if (const auto key = app::tools::update_key_of(brand.update_key)) {
    if (const auto where = app::tools::repository_secret(*key)) {
      faults.push_back(fmt::format(kUpdateKey, proto::base64::encode(*key), *where));
    }
  }
  if (brand.app_id == development.app_id) {
    faults.push_back(fmt::format(kDevelopmentField, "app_id", brand.app_id, kAppIdRole));
  }
  if (brand.folder == development.folder) {
    faults.push_back(fmt::format(kDevelopmentField, "folder", brand.folder, kFolderRole));
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\n", kUsage);
    return 2;
  }
  if (sodium_init() < 0) {
    fmt::print(stderr, "brand_judge: libsodium could not be started\n");
    return 2;
  }
  const auto loaded = load(options->brand);
  if (!loaded) return loaded.error();
  if (options->development) {
    const auto development = load(*options->development);
    if (!development) return 2;
    const auto faults = release_faults(loaded->brand, development->brand);
    for (const std::string& fault : faults) fmt::print(stderr, "{}\n", fault);
    if (!faults.empty()) return 3;
  }
  fmt::print("name={}\n", loaded->brand.name);
  return 0;
}
