// Feeds arbitrary bytes to manifest verification, with the catalog's reference computed from
// the bytes themselves so that the format probe, the reader and every rule see each input,
// and checks the verdicts against each other:
//   - bytes that decode as a manifest and pass the rules verify, under their own build
//     identity, to exactly that manifest; bytes that decode but break a rule are refused with
//     the same message; a foreign format is reported as such before decoding;
//   - an accepted manifest holds 1 to 8 platforms of 1 to 20 000 files with acceptable paths;
//     ignoring case, none of its strict folders lies inside another, is a file or lies under
//     one, and none of its forced configuration files is a strict folder or lies on the way to
//     one (the install could never make such a folder hold the build);
//   - a reference of another size is a mismatch, never anything later;
//   - every refusal has a text, and reader messages carry their position.
// The bytes are also read as a list of paths, one per line, for the path rules: a list that
// `check_paths` accepts holds only paths `check_path` accepts, none twice ignoring case.
// The seed corpus holds the sample manifest (sample_manifest) and variants of it: another
// format, a broken rule, each kind of source, steps, a small path list, strict folders that meet
// another strict folder, a file or a forced configuration file, and sizes whose sum passes 2^64.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.h"
#include "proto/manifest.h"
#include "proto/paths.h"
#include "proto/testing/manifest_sample.h"

namespace {

using namespace proto;
using Kind = ManifestError::Kind;

void check(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "manifest_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

// Whether `a` is `b` or lies inside it, ignoring case.
bool at_or_inside(std::string_view a, std::string_view b) {
  return paths::to_lower(a) == paths::to_lower(b) || paths::is_inside_folder(a, b);
}

// The strict folders of an accepted platform, compared with each other, its files and its
// forced configuration files one by one (accepted inputs are small).
void check_strict_folders(const Platform& platform) {
  const auto& dirs = platform.strict_dirs;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    for (std::size_t j = 0; j < dirs.size(); ++j) {
      if (i != j) check(!at_or_inside(dirs[i], dirs[j]));
    }
    for (const FileEntry& file : platform.files) check(!at_or_inside(dirs[i], file.path));
    for (const ForcedConfig& config : platform.forced_config) {
      check(!at_or_inside(dirs[i], config.path) && !paths::is_inside_folder(config.path, dirs[i]));
    }
  }
}

void check_verdicts(std::string_view bytes) {
  const FileRef ref = testing::reference_of(bytes);
  const auto decoded = json::decode<Manifest>(bytes);
  const std::string id = decoded ? decoded->build.id : std::string(testing::kSampleBuildId);
  const std::uint64_t version = decoded ? decoded->build.version : testing::kSampleBuildVersion;
  const auto verdict = manifest::verify_manifest(bytes, ref, id, version);

  if (bytes.size() > manifest::kMaxSize) {
    check(!verdict && verdict.error().kind == Kind::kTooLarge);
    return;
  }
  check(verdict || verdict.error().kind != Kind::kTooLarge);
  check(verdict || verdict.error().kind != Kind::kMismatch);

  const auto head = json::decode<Head>(bytes);
  if (decoded) check(head && head->format == decoded->format);
  if (head && head->format != manifest::kFormat) {
    check(!verdict && verdict.error() == (ManifestError{Kind::kUnknownFormat, {}, head->format}));
  } else if (decoded) {
    const auto rules = manifest::check_manifest_rules(*decoded);
    if (rules) {
      check(verdict && *verdict == *decoded);
    } else {
      check(!verdict && verdict.error() == (ManifestError{Kind::kBreaksRules, rules.error(), 0}));
    }
  } else {
    check(!verdict && verdict.error().kind == Kind::kDoesNotParse);
  }

  if (verdict) {
    check(!verdict->platforms.empty() && verdict->platforms.size() <= 8);
    for (const auto& [name, platform] : verdict->platforms) {
      check(verdict->platform(name) == &platform);
      check(!platform.files.empty() && platform.files.size() <= manifest::kMaxFiles);
      for (const FileEntry& file : platform.files) check(paths::check_path(file.path).has_value());
      check_strict_folders(platform);
    }
  } else {
    const ManifestError& error = verdict.error();
    check(!error.text().empty());
    if (error.kind == Kind::kDoesNotParse) {
      check(error.message.find(" at line ") != std::string::npos);
    }
  }

  // A reference of another size never gets past the size test.
  const auto other =
      manifest::verify_manifest(bytes, FileRef{ref.sha256, ref.size + 1}, id, version);
  check(!other && other.error().kind == Kind::kMismatch);
}

void check_path_list(std::string_view bytes) {
  std::vector<std::string_view> list;
  std::size_t start = 0;
  while (start <= bytes.size() && list.size() < 4096) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    list.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  const auto verdict = paths::check_paths(list);
  if (verdict) {
    std::set<std::string> lowered;
    for (const std::string_view path : list) {
      check(paths::check_path(path).has_value());
      check(lowered.insert(paths::to_lower(path)).second);
    }
  } else {
    check(!verdict.error().path.empty() || verdict.error().error == PathError::kEmpty);
    check(!paths::text(verdict.error().error).empty());
  }
  for (const std::string_view path : list) {
    const std::size_t slash = path.rfind('/');
    (void)paths::is_system_file(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!list.empty()) (void)paths::is_inside_folder(path, list.front());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_verdicts(bytes);
  check_path_list(bytes);
  return 0;
}
