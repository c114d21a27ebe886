// The build manifest: one build of the game that a server requires, its records, how they are
// read from JSON, the rules a decoded manifest must satisfy, and its verification against the
// catalog entry that names it.
//
// A manifest travels unsigned; it is trusted only because its bytes hash to the catalog's
// reference (size and SHA-256) and because it passes the rules. `manifest::verify_manifest`
// checks in this order and returns the first failure: size limit (before any hashing), size,
// digest, the format probe (`Head`), the format number, the full decoding, the rules, and the
// build identity against the catalog.
//
// Reading. Every record is a JSON object (the array spelling of a record, and the object
// spelling of an enumeration, are refused); members may come in any order; members a record
// does not name are ignored but must be well-formed; a named member may occur once. Required
// members must be present; defaulted members (lists, maps, `exec`) take their empty value only
// when absent: null is never accepted anywhere. Maps keep the last of two equal keys and are
// ordered by the keys' bytes. A `Source` is tagged by its member `kind`, which may stand
// anywhere in the object. Decoding checks JSON types, integer widths, enumeration texts, the
// source tag and digest texts; everything else is a rule checked after decoding.
//
// Rules. Checks report only the first failing field, by a path in the document's own member
// names; the order of the checks is part of the behaviour. Relative paths follow paths.h.
// Limits in bytes count UTF-8 bytes, and a control character is judged per code point
// (U+0000-U+001F, U+007F-U+009F), so non-Latin text passes.
//
// Every function here is pure: no file, clock, network or shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "proto/catalog.h"  // Head, the format probe shared with the catalog
#include "proto/hash.h"
#include "proto/paths.h"
#include "proto/view_table.h"

namespace proto {

namespace json {
class Reader;
}

// --- records ------------------------------------------------------------------------------

// A graphics preset; also the player's choice in the settings file.
enum class PresetId : std::uint8_t { kLow, kMedium, kHigh };

// How strictly a build file is held to its content.
enum class Policy : std::uint8_t {
  kStrict,   // exact size and digest; re-hashed inside strict folders and in full checks
  kManaged,  // exact size and digest; re-hashed at every check
  kSeed,     // placed when missing, then left to the player
};

// Where a file's content comes from.
struct Source {
  struct Download {  // from these addresses of its own
    std::vector<std::string> urls;
    friend bool operator==(const Download&, const Download&) = default;
  };
  struct Dist {  // from the distribution, under the content's object path
    friend bool operator==(const Dist&, const Dist&) = default;
  };
  struct Derived {  // made on the player's computer by the post-install step `step`
    std::string step;
    friend bool operator==(const Derived&, const Derived&) = default;
  };

  std::variant<Download, Dist, Derived> kind;
  friend bool operator==(const Source&, const Source&) = default;
};

// Options by key, ordered by the keys' bytes.
using Options = std::map<std::string, std::string>;

struct BuildRef {
  std::string id;
  std::uint64_t version = 0;
  friend bool operator==(const BuildRef&, const BuildRef&) = default;
};

// Megabytes of memory for the game.
struct Memory {
  std::uint32_t min_mb = 0;
  std::uint32_t recommended_mb = 0;
  std::uint32_t max_mb = 0;
  friend bool operator==(const Memory&, const Memory&) = default;
};

struct Preset {
  PresetId id = PresetId::kLow;
  Options options;
  friend bool operator==(const Preset&, const Preset&) = default;
};

// One file of a platform, at `path` relative to the instance folder.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  Sha256 sha256;
  Policy policy = Policy::kStrict;
  bool exec = false;  // default false
  Source source;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Nested {
  std::string name;
  Sha256 sha256;
  friend bool operator==(const Nested&, const Nested&) = default;
};

// A "key = value" configuration file whose top-level keys install forces.
struct ForcedConfig {
  std::string path;
  Options keys;
  friend bool operator==(const ForcedConfig&, const ForcedConfig&) = default;
};

struct StepOutput {
  std::string path;
  std::uint64_t size = 0;
  Sha256 sha256;
  friend bool operator==(const StepOutput&, const StepOutput&) = default;
};

// A post-install step: java [jvm_args] -jar tool [args], reading `inputs`, making `outputs`.
struct Step {
  std::string id;
  std::string tool;
  std::vector<std::string> jvm_args;  // default empty
  std::vector<std::string> args;
  std::vector<std::string> inputs;
  std::vector<StepOutput> outputs;
  friend bool operator==(const Step&, const Step&) = default;
};

// How the game is started.
struct Launch {
  std::string java;
  std::string main_class;
  std::vector<std::string> classpath;
  std::vector<std::string> jvm_args;
  std::vector<std::string> game_args;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Everything needed to install and start the build on one platform.
struct Platform {
  std::vector<std::string> strict_dirs;
  std::vector<FileEntry> files;
  std::vector<Nested> nested;               // default empty
  std::vector<ForcedConfig> forced_config;  // default empty
  std::vector<Step> steps;                  // default empty
  Launch launch;
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Manifest {
  std::uint32_t format = 0;
  BuildRef build;
  Memory memory;
  std::vector<Preset> presets;                // default empty
  Options forced_options;                     // default empty
  std::vector<std::string> packs;             // default empty
  std::map<std::string, Platform> platforms;  // by platform name, ordered by bytes

  // The platform held under exactly `name` (bytes compared, case matters), or null.
  [[nodiscard]] const Platform* platform(std::string_view name) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Why a manifest is refused.
struct ManifestError {
  enum class Kind : std::uint8_t {
    kTooLarge,       // above the size limit; the bytes were not hashed
    kMismatch,       // size or digest differs from the catalog's reference
    kDoesNotParse,   // `message`: the JSON reader's description, with its position
    kUnknownFormat,  // `format`: a format this launcher does not read
    kBreaksRules,    // `message`: the failing field
  };

  Kind kind = Kind::kTooLarge;
  std::string message;
  std::uint32_t format = 0;

  // "manifest is larger than the limit", "manifest does not parse: {message}", ...
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// Readers for the strict JSON reader; each names its record ("struct FileEntry") in messages,
// a source "internally tagged enum Source".
void read_value(json::Reader& reader, PresetId& value);
void read_value(json::Reader& reader, Policy& value);
void read_value(json::Reader& reader, Source& value);
void read_value(json::Reader& reader, BuildRef& value);
void read_value(json::Reader& reader, Memory& value);
void read_value(json::Reader& reader, Preset& value);
void read_value(json::Reader& reader, FileEntry& value);
void read_value(json::Reader& reader, Nested& value);
void read_value(json::Reader& reader, ForcedConfig& value);
void read_value(json::Reader& reader, StepOutput& value);
void read_value(json::Reader& reader, Step& value);
void read_value(json::Reader& reader, Launch& value);
void read_value(json::Reader& reader, Platform& value);
void read_value(json::Reader& reader, Manifest& value);

namespace manifest {

inline constexpr std::size_t kMaxSize = 16 * 1024 * 1024;  // bytes, inclusive
inline constexpr std::uint32_t kFormat = 1;                // the only format read
inline constexpr std::size_t kMaxFiles = 20'000;           // per platform

// The texts of the enumerations, in their order; `PresetId` is also spelled so in the
// settings file.
inline constexpr std::string_view kPresetIds[] = {"low", "medium", "high"};
inline constexpr std::string_view kPolicies[] = {"strict", "managed", "seed"};
inline constexpr std::string_view kSourceKinds[] = {"download", "dist", "derived"};

// Placeholders ("${name}") a step's arguments may hold: the step runner's two folders.
inline constexpr std::string_view kStepPlaceholders[] = {"root", "out"};
// Placeholders the launch command's arguments may hold, filled when the game starts.
inline constexpr std::string_view kLaunchPlaceholders[] = {
    "game_dir",    "assets_dir", "libraries_dir", "natives_dir", "player_name",
    "player_uuid", "memory_mb",  "discovery_url", "server_host", "server_port"};

[[nodiscard]] std::string_view text(PresetId id);
[[nodiscard]] std::string_view text(Policy policy);

// Verifies manifest bytes against the catalog's reference for them and the build the catalog
// names with it, and decodes them; see the top of this file for the order of the checks.
[[nodiscard]] std::expected<Manifest, ManifestError> verify_manifest(std::string_view bytes,
                                                                     const FileRef& ref,
                                                                     std::string_view build_id,
                                                                     std::uint64_t build_version);

// The manifest-level rules, then the platform rules of every platform in byte order of its
// name; the error is the failing field ("memory", "platforms: Windows", "x.files: a: urls").
[[nodiscard]] std::expected<void, std::string> check_manifest_rules(const Manifest& manifest);

// The rules of one platform held under `name`, in stages: file count, paths, strict folders,
// files, nested entries, forced configuration files, steps, launch command. Compared ignoring
// case, no strict folder lies inside another, is a file's path or lies under one, and no
// forced configuration file lies in a strict folder, is one, or stands on the way to one.
[[nodiscard]] std::expected<void, std::string> check_platform_rules(const Platform& platform,
                                                                    std::string_view name);

// --- the predicates of the step and launch rules ------------------------------------------

// Whether every "${" in `text` opens a placeholder: the bytes up to the next "}" are one of
// `names` exactly. Other "$", "{" and "}" are ordinary text; there is no escape.
[[nodiscard]] bool check_placeholders(std::string_view text,
                                      std::span<const std::string_view> names);

// Whether every argument is 1 to `max_bytes` bytes, holds no control character and passes
// `check_placeholders`. An empty list passes.
[[nodiscard]] bool check_args(std::span<const std::string> args, std::size_t max_bytes,
                              std::span<const std::string_view> names);

// 1 to 200 bytes of ASCII letters, digits, "$", "." and "_".
[[nodiscard]] bool is_main_class(std::string_view text);

// Relative folder paths, ordered and looked up ignoring case.
using FolderSet = std::set<std::string_view, paths::LessIgnoringCase>;

// Whether `path` lies inside one of `folders` (`paths::is_inside_folder`).
[[nodiscard]] bool inside_folder(const FolderSet& folders, std::string_view path);
// Whether one of `folders` is `path` or lies inside it, ignoring case.
[[nodiscard]] bool holds_folder(const FolderSet& folders, std::string_view path);

// The lookups the platform rules make, built once per platform: files by exact and by
// lower-cased path, the folders of the files, the strict folders, and the steps' outputs.
// Holds views into the platform, which must outlive it and stay unchanged.
class PlatformIndex {
 public:
  explicit PlatformIndex(const Platform& platform);
  PlatformIndex(const PlatformIndex&) = delete;  // holds views into its own buffer
  PlatformIndex& operator=(const PlatformIndex&) = delete;

  // The file at exactly `path`, or null.
  [[nodiscard]] const FileEntry* file(std::string_view path) const;
  // The file at `path` ignoring case (the first in list order), or null.
  [[nodiscard]] const FileEntry* file_ignoring_case(std::string_view path) const;
  // Whether `path` lies inside one of the strict folders (`paths::is_inside_folder`).
  [[nodiscard]] bool in_strict_folder(std::string_view path) const;
  // Whether a strict folder is `path` or lies inside it, ignoring case.
  [[nodiscard]] bool holds_strict_folder(std::string_view path) const;
  // Whether every file inside `folder` (ignoring case) begins with exactly its spelling.
  [[nodiscard]] bool spelled_as(std::string_view folder) const;
  // How the files spell `folder` ignoring case (the first file's spelling), or none when no
  // file lies inside it.
  [[nodiscard]] std::optional<std::string_view> folder_spelling(std::string_view folder) const;
  // Whether a step with the id `step` lists an output with the file's path, size and digest.
  [[nodiscard]] bool has_step_output(std::string_view step, const FileEntry& file) const;

 private:
  // How the files spell one folder (a lower-cased prefix of their paths before a "/").
  struct Folder {
    std::string_view spelling;  // the first file's
    bool mixed = false;         // some file spells it otherwise
  };
  using OutputKey = std::tuple<std::string_view, std::string_view, std::uint64_t, Sha256>;

  // The files that share a lower-cased path, in list order: the first and the last of them.
  // Files after the first are linked through `next_same_`.
  struct Same {
    std::size_t first;
    std::size_t last;
  };
  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);

  std::span<const FileEntry> files_;
  std::string lowered_;  // every path lower-cased, one after another; the views below
  ViewTable<Same> by_lowered_;          // files by lower-cased path
  std::vector<std::size_t> next_same_;  // by file; empty while no two paths are alike
  ViewTable<Folder> folders_;           // lower-cased
  FolderSet strict_dirs_;
  std::set<OutputKey> outputs_;  // step id, path, size, digest
};

// The output paths of the steps checked so far.
using ProducedFiles = std::set<std::string_view>;

// A path inside a strict folder naming a platform file whose policy is strict.
[[nodiscard]] bool is_strict_file(std::string_view path, const PlatformIndex& platform);

// A path naming a platform file that is not seed and, when derived, was produced already.
[[nodiscard]] bool is_usable_input(std::string_view path, const PlatformIndex& platform,
                                   const ProducedFiles& produced);

// Whether a derived file is an output, with equal path, size and digest, of the step it names.
// False for a file of another source.
[[nodiscard]] bool is_step_output(const FileEntry& file, const PlatformIndex& platform);

}  // namespace manifest
}  // namespace proto
