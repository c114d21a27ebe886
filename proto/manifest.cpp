// Manifest verification, the manifest and platform rules, and the step and launch rules; see
// manifest.h.
//
// The platform check indexes its files once (`PlatformIndex`: hashed by lower-cased path in a
// flat table, the exact spelling checked on the files found, with the spelling of every folder;
// a large manifest is checked on every install, so the index allocates per table, not per
// path) and keeps every other set it needs
// (strict folders, forced configuration paths, nested pairs, step ids, produced files)
// ordered, so a platform of the largest size is checked with constant or logarithmic lookups
// only. Tests against the strict folders look up each folder prefix of a path among the
// strict folders, which is the same as comparing the path with every strict folder in turn.
#include "proto/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "proto/json.h"
#include "proto/rules.h"

namespace proto {
namespace {

// --- texts --------------------------------------------------------------------------------

constexpr std::string_view kTooLargeText = "manifest is larger than the limit";
constexpr std::string_view kMismatchText = "manifest does not match the catalog";
constexpr std::string_view kDoesNotParseText = "manifest does not parse: {}";
constexpr std::string_view kUnknownFormatText = "unknown manifest format {}";
constexpr std::string_view kBreaksRulesText = "manifest breaks the rules: {}";

// Fields and templates of the rule messages; "{}" is the platform name first.
constexpr std::string_view kFieldFormat = "format";
constexpr std::string_view kFieldBuild = "build";
constexpr std::string_view kFieldMemory = "memory";
constexpr std::string_view kFieldPresets = "presets";
constexpr std::string_view kFieldForcedOptions = "forced_options";
constexpr std::string_view kFieldPacks = "packs";
constexpr std::string_view kFieldPlatforms = "platforms";
constexpr std::string_view kBadPlatformName = "platforms: {}";
constexpr std::string_view kNotTheCatalogsBuild = "build: not the one the catalog names";
constexpr std::string_view kFileCount = "{}.files";
constexpr std::string_view kBadPath = "{}.files: {}: {}";
constexpr std::string_view kBadStrictDir = "{}.strict_dirs: {}";
constexpr std::string_view kStrictDirSpelling = "{}.strict_dirs: {}: spelled otherwise in files";
constexpr std::string_view kSystemFile = "{}.files: {}: name of a system file";
constexpr std::string_view kSeedInStrictDir = "{}.files: {}: seed file inside a strict folder";
constexpr std::string_view kBadUrls = "{}.files: {}: urls";
constexpr std::string_view kNotStepOutput = "{}.files: {}: not an output of step {}";
constexpr std::string_view kBadNested = "{}.nested: {}";
constexpr std::string_view kBadForcedConfig = "{}.forced_config: {}";
constexpr std::string_view kBadStep = "{}.steps: {}: {}";
constexpr std::string_view kBadStepOutput = "{}.steps: {}: output {} is not a derived file";
constexpr std::string_view kBadJava = "{}.launch.java";
constexpr std::string_view kBadMainClass = "{}.launch.main_class";
constexpr std::string_view kBadClasspath = "{}.launch.classpath";
constexpr std::string_view kBadLaunchJvmArgs = "{}.launch.jvm_args";
constexpr std::string_view kBadGameArgs = "{}.launch.game_args";
constexpr std::string_view kStepId = "id";
constexpr std::string_view kStepTool = "tool";
constexpr std::string_view kStepInputs = "inputs";
constexpr std::string_view kStepJvmArgs = "jvm_args";
constexpr std::string_view kStepArgs = "args";

// --- limits -------------------------------------------------------------------------------

constexpr std::size_t kMaxOptions = 256;
constexpr std::size_t kMaxOptionKey = 64;
constexpr std::size_t kMaxOptionValue = 256;
constexpr std::size_t kMaxPacks = 8;
constexpr std::size_t kMaxPackName = 64;
constexpr std::size_t kMaxPlatforms = 8;
constexpr std::size_t kMaxPlatformName = 32;
constexpr std::size_t kMaxUrls = 8;
constexpr std::size_t kMaxNestedName = 116;
constexpr std::size_t kMaxStepArg = 1024;
constexpr std::size_t kMaxMainClass = 200;
constexpr std::size_t kMaxLaunchJvmArgs = 48;
constexpr std::size_t kMaxLaunchJvmArg = 200;
constexpr std::size_t kMaxGameArgs = 128;
constexpr std::size_t kMaxGameArg = 1024;

using Verdict = std::expected<void, std::string>;

template <class>
using Shown = std::string;

// A rule message. The texts in it come from the manifest (names, paths, ids as written), so
// their control characters are escaped: a message stays one line wherever it is logged.
template <class... Texts>
std::unexpected<std::string> refuse(fmt::format_string<Shown<Texts>...> pattern,
                                    const Texts&... texts) {
  return std::unexpected(fmt::format(pattern, json::escape_controls(texts)...));
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `min_bytes` to `max_bytes` bytes of UTF-8 without a control character (judged per code
// point: C0, DEL and C1). With no more bytes than the limit there are no more characters
// either, so the text rule's character limit never binds here.
bool is_plain_text(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  return text.size() >= min_bytes && text.size() <= max_bytes &&
         rules::is_valid_text(text, max_bytes, LineFeeds::kRefused);
}

bool is_option_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxOptionKey &&
         std::all_of(key.begin(), key.end(), [](char c) {
           return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
         });
}

// At most 256 entries; keys of 1 to 64 letters, digits, ".", "-", "_"; values of 0 to 256
// bytes without a control character.
bool is_valid_options(const Options& options) {
  if (options.size() > kMaxOptions) return false;
  return std::all_of(options.begin(), options.end(), [](const auto& entry) {
    return is_option_key(entry.first) && is_plain_text(entry.second, 0, kMaxOptionValue);
  });
}

bool is_platform_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxPlatformName &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
         });
}

// The text after the last "/", or the whole path.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path the Java command line may carry as a class path entry: Windows separates class path
// entries with ";", so one holding it would become two.
bool is_class_path_entry(std::string_view path) { return path.find(';') == std::string_view::npos; }

// --- platform stages ----------------------------------------------------------------------

// Whether `folder` or a folder on its way is the path of a file of the platform (ignoring
// case): the file would have to be a folder on the disk as well.
bool meets_a_file(std::string_view folder, const manifest::PlatformIndex& index) {
  if (index.file_ignoring_case(folder) != nullptr) return true;
  for (std::size_t slash = folder.find('/'); slash != std::string_view::npos;
       slash = folder.find('/', slash + 1)) {
    if (index.file_ignoring_case(folder.substr(0, slash)) != nullptr) return true;
  }
  return false;
}

// A strict folder must be a folder that the build alone fills: not a file of the build, not
// under one, and neither inside nor around another strict folder. Any of these would have the
// install remove one of the build's own files or folders on every round and never converge
// (or remove the player's seed file to make the folder).
Verdict check_strict_dirs(const Platform& platform, const manifest::PlatformIndex& index,
                          std::string_view name) {
  manifest::FolderSet earlier;
  for (const std::string& dir : platform.strict_dirs) {
    if (!paths::check_path(dir) || manifest::holds_folder(earlier, dir) ||
        manifest::inside_folder(earlier, dir) || meets_a_file(dir, index)) {
      return refuse(kBadStrictDir, name, dir);
    }
    earlier.insert(dir);
    if (!index.spelled_as(dir)) return refuse(kStrictDirSpelling, name, dir);
  }
  return {};
}

Verdict check_files(const Platform& platform, const manifest::PlatformIndex& index,
                    std::string_view name) {
  for (const FileEntry& file : platform.files) {
    if (paths::is_system_file(file_name(file.path))) return refuse(kSystemFile, name, file.path);
    if (file.policy == Policy::kSeed && index.in_strict_folder(file.path)) {
      return refuse(kSeedInStrictDir, name, file.path);
    }
    if (const auto* download = std::get_if<Source::Download>(&file.source.kind)) {
      const auto& urls = download->urls;
      if (urls.empty() || urls.size() > kMaxUrls ||
          !std::all_of(urls.begin(), urls.end(),
                       [](const std::string& url) { return rules::is_valid_url(url); })) {
        return refuse(kBadUrls, name, file.path);
      }
    } else if (const auto* derived = std::get_if<Source::Derived>(&file.source.kind)) {
      if (!manifest::is_step_output(file, index)) {
        return refuse(kNotStepOutput, name, file.path, derived->step);
      }
    }
  }
  return {};
}

Verdict check_nested(const Platform& platform, std::string_view name) {
  std::set<std::pair<std::string_view, Sha256>> earlier;
  for (const Nested& nested : platform.nested) {
    if (nested.name.size() > kMaxNestedName || nested.name.find('/') != std::string::npos ||
        !paths::check_path(nested.name) || !earlier.emplace(nested.name, nested.sha256).second) {
      return refuse(kBadNested, name, nested.name);
    }
  }
  return {};
}

// A forced configuration file is made on the disk beside the platform's files, so its path is
// held to the tests the file list passes together: each folder it names is spelled as the files
// (and the configuration files before it) spell that folder, it goes through no file or
// configuration file, and no file lies inside it.
class ConfigPlaces {
 public:
  ConfigPlaces(const Platform& platform, const manifest::PlatformIndex& index) : index_(index) {
    for (const ForcedConfig& config : platform.forced_config) paths_.insert(config.path);
  }

  [[nodiscard]] bool fits(std::string_view path) {
    if (index_.folder_spelling(path)) return false;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      if (index_.file_ignoring_case(folder) != nullptr || paths_.contains(folder)) return false;
      const auto spelling = index_.folder_spelling(folder);
      const std::string_view first =
          spelling ? *spelling : folders_.try_emplace(folder, folder).first->second;
      if (first != folder) return false;
    }
    return true;
  }

 private:
  const manifest::PlatformIndex& index_;
  std::set<std::string_view, paths::LessIgnoringCase> paths_;
  std::map<std::string_view, std::string_view, paths::LessIgnoringCase> folders_;
};

Verdict check_forced_config(const Platform& platform, const manifest::PlatformIndex& index,
                            std::string_view name) {
  std::set<std::string_view, paths::LessIgnoringCase> earlier;
  ConfigPlaces places(platform, index);
  for (const ForcedConfig& config : platform.forced_config) {
    const FileEntry* file = index.file_ignoring_case(config.path);
    if (!paths::check_path(config.path) || index.in_strict_folder(config.path) ||
        index.holds_strict_folder(config.path) ||
        (file != nullptr && file->policy != Policy::kSeed) || !earlier.insert(config.path).second ||
        config.keys.empty() || !is_valid_options(config.keys) || !places.fits(config.path)) {
      return refuse(kBadForcedConfig, name, config.path);
    }
  }
  return {};
}

bool is_derived_from(const FileEntry& file, std::string_view step) {
  const auto* derived = std::get_if<Source::Derived>(&file.source.kind);
  return derived != nullptr && derived->step == step;
}

Verdict check_steps(const Platform& platform, const manifest::PlatformIndex& index,
                    std::string_view name) {
  std::set<std::string_view> ids;
  manifest::ProducedFiles produced;
  for (const Step& step : platform.steps) {
    if (!rules::is_valid_id(step.id) || !ids.insert(step.id).second) {
      return refuse(kBadStep, name, step.id, kStepId);
    }
    if (!manifest::is_usable_input(step.tool, index, produced) ||
        !manifest::is_strict_file(step.tool, index) || !is_class_path_entry(step.tool)) {
      return refuse(kBadStep, name, step.id, kStepTool);
    }
    if (!std::all_of(step.inputs.begin(), step.inputs.end(), [&](const std::string& input) {
          return manifest::is_usable_input(input, index, produced);
        })) {
      return refuse(kBadStep, name, step.id, kStepInputs);
    }
    if (!manifest::check_args(step.jvm_args, kMaxStepArg, manifest::kStepPlaceholders)) {
      return refuse(kBadStep, name, step.id, kStepJvmArgs);
    }
    if (!manifest::check_args(step.args, kMaxStepArg, manifest::kStepPlaceholders)) {
      return refuse(kBadStep, name, step.id, kStepArgs);
    }
    for (const StepOutput& output : step.outputs) {
      const FileEntry* file = index.file(output.path);
      if (file == nullptr || file->size != output.size || file->sha256 != output.sha256 ||
          !is_derived_from(*file, step.id)) {
        return refuse(kBadStepOutput, name, step.id, output.path);
      }
    }
    for (const StepOutput& output : step.outputs) produced.insert(output.path);
  }
  return {};
}

Verdict check_launch(const Launch& launch, const manifest::PlatformIndex& index,
                     std::string_view name) {
  const FileEntry* java = index.file(launch.java);
  if (!manifest::is_strict_file(launch.java, index) || java == nullptr || !java->exec) {
    return refuse(kBadJava, name);
  }
  if (!manifest::is_main_class(launch.main_class)) return refuse(kBadMainClass, name);
  if (launch.classpath.empty() ||
      !std::all_of(launch.classpath.begin(), launch.classpath.end(), [&](const std::string& entry) {
        return manifest::is_strict_file(entry, index) && is_class_path_entry(entry);
      })) {
    return refuse(kBadClasspath, name);
  }
  if (launch.jvm_args.size() > kMaxLaunchJvmArgs ||
      !manifest::check_args(launch.jvm_args, kMaxLaunchJvmArg, manifest::kLaunchPlaceholders)) {
    return refuse(kBadLaunchJvmArgs, name);
  }
  if (launch.game_args.size() > kMaxGameArgs ||
      !manifest::check_args(launch.game_args, kMaxGameArg, manifest::kLaunchPlaceholders)) {
    return refuse(kBadGameArgs, name);
  }
  return {};
}

}  // namespace

// --- records ------------------------------------------------------------------------------

const Platform* Manifest::platform(std::string_view name) const {
  const auto found = platforms.find(std::string(name));
  return found == platforms.end() ? nullptr : &found->second;
}

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::kTooLarge:
      return std::string(kTooLargeText);
    case Kind::kMismatch:
      return std::string(kMismatchText);
    case Kind::kDoesNotParse:
      return fmt::format(kDoesNotParseText, message);
    case Kind::kUnknownFormat:
      return fmt::format(kUnknownFormatText, format);
    case Kind::kBreaksRules:
      break;
  }
  return fmt::format(kBreaksRulesText, message);
}

namespace manifest {

std::string_view text(PresetId id) { return kPresetIds[static_cast<std::size_t>(id)]; }
std::string_view text(Policy policy) { return kPolicies[static_cast<std::size_t>(policy)]; }

// --- predicates ---------------------------------------------------------------------------

bool check_placeholders(std::string_view text, std::span<const std::string_view> names) {
  std::size_t at = 0;
  while ((at = text.find("${", at)) != std::string_view::npos) {
    const std::size_t close = text.find('}', at + 2);
    if (close == std::string_view::npos) return false;
    const std::string_view name = text.substr(at + 2, close - at - 2);
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    at = close + 1;
  }
  return true;
}

bool check_args(std::span<const std::string> args, std::size_t max_bytes,
                std::span<const std::string_view> names) {
  return std::all_of(args.begin(), args.end(), [&](const std::string& arg) {
    return is_plain_text(arg, 1, max_bytes) && check_placeholders(arg, names);
  });
}

bool is_main_class(std::string_view text) {
  return !text.empty() && text.size() <= kMaxMainClass &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return is_letter(c) || is_digit(c) || c == '$' || c == '.' || c == '_';
         });
}

PlatformIndex::PlatformIndex(const Platform& platform) : files_(platform.files) {
  std::size_t capacity = 0;
  for (const FileEntry& file : platform.files) capacity += file.path.size();
  lowered_.resize(capacity);  // never grows: the views below stay valid
  by_lowered_.reserve(platform.files.size());

  // A folder prefix spelled byte for byte as in the previous path (slash included) was
  // recorded for it with this very spelling, so it is not looked up again.
  std::string_view previous;
  std::size_t start = 0;
  for (std::size_t i = 0; i < platform.files.size(); ++i) {
    const std::string_view path = platform.files[i].path;
    std::transform(path.begin(), path.end(), lowered_.begin() + static_cast<std::ptrdiff_t>(start),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    const std::string_view low = std::string_view(lowered_).substr(start, path.size());
    start += path.size();
    const auto [same, added] = by_lowered_.try_emplace(low, Same{i, i});
    if (!added) {
      // Another path alike ignoring case: rare (the rules refuse it), so the links are made
      // only once one is met.
      if (next_same_.empty()) next_same_.assign(platform.files.size(), kNoFile);
      next_same_[same->last] = i;
      same->last = i;
    }
    const auto common = static_cast<std::size_t>(
        std::mismatch(path.begin(), path.end(), previous.begin(), previous.end()).first -
        path.begin());
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (slash < common) continue;
      const std::string_view spelling = path.substr(0, slash);
      const auto [folder, new_folder] =
          folders_.try_emplace(low.substr(0, slash), Folder{spelling});
      if (!new_folder && folder->spelling != spelling) folder->mixed = true;
    }
    previous = path;
  }
  strict_dirs_.insert(platform.strict_dirs.begin(), platform.strict_dirs.end());
  for (const Step& step : platform.steps) {
    for (const StepOutput& output : step.outputs) {
      outputs_.emplace(step.id, output.path, output.size, output.sha256);
    }
  }
}

const FileEntry* PlatformIndex::file(std::string_view path) const {
  const Same* same = by_lowered_.find(paths::to_lower(path));
  if (same == nullptr) return nullptr;
  for (std::size_t i = same->first; i != kNoFile;
       i = next_same_.empty() ? kNoFile : next_same_[i]) {
    if (files_[i].path == path) return &files_[i];
  }
  return nullptr;
}

const FileEntry* PlatformIndex::file_ignoring_case(std::string_view path) const {
  const Same* same = by_lowered_.find(paths::to_lower(path));
  return same == nullptr ? nullptr : &files_[same->first];
}

bool inside_folder(const FolderSet& folders, std::string_view path) {
  if (folders.empty()) return false;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

bool holds_folder(const FolderSet& folders, std::string_view path) {
  if (folders.contains(path)) return true;
  // Ordered ignoring case, the folders inside `path` follow one another from the first one
  // not before `path` + "/".
  const std::string inside = std::string(path) + '/';
  const auto next = folders.lower_bound(std::string_view(inside));
  return next != folders.end() && paths::is_inside_folder(*next, path);
}

bool PlatformIndex::in_strict_folder(std::string_view path) const {
  return inside_folder(strict_dirs_, path);
}

bool PlatformIndex::holds_strict_folder(std::string_view path) const {
  return holds_folder(strict_dirs_, path);
}

bool PlatformIndex::spelled_as(std::string_view folder) const {
  // The files inside `folder` ignoring case are those with its lower-cased text as a folder
  // prefix; they all begin with `folder` exactly when they all spell that prefix as it does.
  const Folder* found = folders_.find(paths::to_lower(folder));
  return found == nullptr || (!found->mixed && found->spelling == folder);
}

std::optional<std::string_view> PlatformIndex::folder_spelling(std::string_view folder) const {
  const Folder* found = folders_.find(paths::to_lower(folder));
  if (found == nullptr) return std::nullopt;
  return found->spelling;
}

bool PlatformIndex::has_step_output(std::string_view step, const FileEntry& file) const {
  return outputs_.contains(OutputKey{step, file.path, file.size, file.sha256});
}

bool is_strict_file(std::string_view path, const PlatformIndex& platform) {
  if (!platform.in_strict_folder(path)) return false;
  const FileEntry* file = platform.file(path);
  return file != nullptr && file->policy == Policy::kStrict;
}

bool is_usable_input(std::string_view path, const PlatformIndex& platform,
                     const ProducedFiles& produced) {
  const FileEntry* file = platform.file(path);
  if (file == nullptr || file->policy == Policy::kSeed) return false;
  return !std::holds_alternative<Source::Derived>(file->source.kind) || produced.contains(path);
}

bool is_step_output(const FileEntry& file, const PlatformIndex& platform) {
  const auto* derived = std::get_if<Source::Derived>(&file.source.kind);
  return derived != nullptr && platform.has_step_output(derived->step, file);
}

// --- rules --------------------------------------------------------------------------------

std::expected<void, std::string> check_platform_rules(const Platform& platform,
                                                      std::string_view name) {
  if (platform.files.empty() || platform.files.size() > kMaxFiles) return refuse(kFileCount, name);

  std::vector<std::string_view> file_paths;
  file_paths.reserve(platform.files.size());
  for (const FileEntry& file : platform.files) file_paths.emplace_back(file.path);
  if (auto checked = paths::check_paths(file_paths); !checked) {
    return refuse(kBadPath, name, checked.error().path, paths::text(checked.error().error));
  }

  const PlatformIndex index(platform);
  if (auto checked = check_strict_dirs(platform, index, name); !checked) return checked;
  if (auto checked = check_files(platform, index, name); !checked) return checked;
  if (auto checked = check_nested(platform, name); !checked) return checked;
  if (auto checked = check_forced_config(platform, index, name); !checked) return checked;
  if (auto checked = check_steps(platform, index, name); !checked) return checked;
  return check_launch(platform.launch, index, name);
}

std::expected<void, std::string> check_manifest_rules(const Manifest& manifest) {
  if (manifest.format != kFormat) return refuse(kFieldFormat);
  if (!rules::is_valid_id(manifest.build.id) || manifest.build.version == 0) {
    return refuse(kFieldBuild);
  }
  const Memory& memory = manifest.memory;
  if (memory.min_mb == 0 || memory.min_mb > memory.recommended_mb ||
      memory.recommended_mb > memory.max_mb) {
    return refuse(kFieldMemory);
  }
  std::set<PresetId> preset_ids;
  for (const Preset& preset : manifest.presets) {
    if (!preset_ids.insert(preset.id).second || !is_valid_options(preset.options)) {
      return refuse(kFieldPresets);
    }
  }
  if (!is_valid_options(manifest.forced_options)) return refuse(kFieldForcedOptions);
  if (manifest.packs.size() > kMaxPacks ||
      !std::all_of(manifest.packs.begin(), manifest.packs.end(),
                   [](const std::string& pack) { return is_plain_text(pack, 1, kMaxPackName); })) {
    return refuse(kFieldPacks);
  }
  if (manifest.platforms.empty() || manifest.platforms.size() > kMaxPlatforms) {
    return refuse(kFieldPlatforms);
  }
  for (const auto& [name, platform] : manifest.platforms) {
    if (!is_platform_name(name)) return refuse(kBadPlatformName, name);
    if (auto checked = check_platform_rules(platform, name); !checked) return checked;
  }
  return {};
}

std::expected<Manifest, ManifestError> verify_manifest(std::string_view bytes, const FileRef& ref,
                                                       std::string_view build_id,
                                                       std::uint64_t build_version) {
  using Kind = ManifestError::Kind;
  const auto fail = [](Kind kind, std::string message = {}, std::uint32_t format = 0) {
    return std::unexpected(ManifestError{kind, std::move(message), format});
  };
  if (bytes.size() > kMaxSize) return fail(Kind::kTooLarge);
  if (bytes.size() != ref.size || hash::sha256_hex(bytes) != ref.sha256) {
    return fail(Kind::kMismatch);
  }
  // The whole manifest is read at once, and the format looked at after: a separate pass for the
  // format alone would read the 4 MB of a large manifest twice. Only when it does not read is
  // its head read alone, so that a manifest of another format is told as such, however its
  // other members are shaped.
  auto manifest = json::decode<Manifest>(bytes);
  if (!manifest) {
    const auto head = json::decode<Head>(bytes);
    if (!head) return fail(Kind::kDoesNotParse, head.error().message);
    if (head->format != kFormat) return fail(Kind::kUnknownFormat, {}, head->format);
    return fail(Kind::kDoesNotParse, std::move(manifest.error().message));
  }
  if (manifest->format != kFormat) return fail(Kind::kUnknownFormat, {}, manifest->format);
  if (auto checked = check_manifest_rules(*manifest); !checked) {
    return fail(Kind::kBreaksRules, std::move(checked.error()));
  }
  if (manifest->build.id != build_id || manifest->build.version != build_version) {
    return fail(Kind::kBreaksRules, std::string(kNotTheCatalogsBuild));
  }
  return std::move(*manifest);
}

}  // namespace manifest
}  // namespace proto
