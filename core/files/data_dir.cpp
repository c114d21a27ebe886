// The data folder; see data_dir.h.
#include "core/files/data_dir.h"

#include <algorithm>
#include <array>

#include "platform/folders.h"
#include "platform/text_path.h"
#include "proto/catalog.h"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettings = "settings.json";
constexpr std::string_view kSequences = "sequences.json";
constexpr std::string_view kAsked = "telegram.json";
constexpr std::string_view kSessionLock = "session.lock";
constexpr std::string_view kCatalogLock = "catalog.lock";
constexpr std::string_view kSettingsLock = "settings.lock";
constexpr std::string_view kCatalog = "catalog.signed.json";
constexpr std::string_view kManifests = "manifests";
constexpr std::string_view kManifestSuffix = ".json";
constexpr std::string_view kArt = "art";
constexpr std::string_view kLogs = "logs";
constexpr std::string_view kGame = "game";

// The most a build manifest may hold; a catalog names none larger.
constexpr std::uint64_t kManifestLimit = std::uint64_t{16} << 20;

// The whole content of the regular file at `path`, at most `limit` bytes, or none for any error.
std::optional<std::string> read_all(const Env& env, const fs::path& path,
                                    std::optional<std::uint64_t> limit = std::nullopt) {
  auto content = files::read_all(env, path, limit);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The decoded file, or the record's default for any read or decoding error.
template <class Value, class Decode>
Value load_or_default(const Env& env, const fs::path& path, Decode decode) {
  const auto text = read_all(env, path);
  if (!text) return Value{};
  auto decoded = decode(*text);
  if (!decoded) return Value{};
  return std::move(*decoded);
}

// The digest a file of the launcher's own naming in a cache folder stands for: the name is the
// digest's text followed by `suffix`. None for any other name.
std::optional<proto::Sha256> digest_named(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return proto::Sha256::parse(name.substr(0, name.size() - suffix.size()));
}

// Removes from the folder `folder` of `data` what `prune` removes; see there.
std::size_t prune_folder(platform::files::FileSystem& files, const platform::files::Dir& data,
                         std::string_view folder, std::string_view suffix,
                         const std::vector<proto::Sha256>& keep) {
  using Type = platform::files::Status::Type;
  // Opened from the data folder's own handle, so a link at the folder's name is refused here
  // rather than followed to wherever it points.
  auto dir = files.open_dir_at(data, std::string(folder));
  if (!dir) return 0;
  auto names = files.list(*dir);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const auto digest = digest_named(name, suffix);
    if (!digest || std::binary_search(keep.begin(), keep.end(), *digest)) continue;
    const auto status = files.status_at(*dir, name);
    if (!status || (status->type != Type::File && status->type != Type::Link)) continue;
    if (files.remove_at(*dir, name, status->type)) ++removed;
  }
  return removed;
}

bool is_ascii_text(std::string_view text) {
  return files::is_valid_utf8(text) && std::all_of(text.begin(), text.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x80;
         });
}

}  // namespace

std::optional<DataDir> DataDir::locate(const Env& env, std::string_view folder) {
  auto root = platform::folders::data_root();
  if (!root) return std::nullopt;
  return DataDir(env, *root / platform::text_path::to_path(folder));
}

fs::path DataDir::logs() const { return path_ / kLogs; }

fs::path DataDir::manifest_path(const proto::Sha256& digest) const {
  return path_ / kManifests / (digest.string() + std::string(kManifestSuffix));
}

fs::path DataDir::catalog_path() const { return path_ / kCatalog; }

fs::path DataDir::art_path(const proto::Sha256& digest) const {
  return path_ / kArt / digest.string();
}

Settings DataDir::load_settings() const {
  return load_or_default<Settings>(*env_, path_ / kSettings, records::decode_settings);
}

std::expected<void, IoError> DataDir::save_settings(const Settings& settings) const {
  auto text = records::encode(settings);
  if (!text) return std::unexpected(IoError::make(IoKind::Other, text.error().text));
  return files::write_atomic(*env_, path_ / kSettings, *text);
}

std::expected<Settings, IoError> DataDir::change_settings(
    const std::function<void(Settings&)>& change) const {
  // Held over the read and the write; without it (a folder that cannot be made) the write
  // below fails the same way.
  const std::optional<OpenFile> lock = lock_file(kSettingsLock);
  Settings settings = load_settings();
  change(settings);
  if (auto saved = save_settings(settings); !saved) return std::unexpected(saved.error());
  return settings;
}

Sequences DataDir::load_sequences() const {
  return load_or_default<Sequences>(*env_, path_ / kSequences, records::decode_sequences);
}

std::expected<void, IoError> DataDir::save_sequences(const Sequences& sequences) const {
  return files::write_atomic(*env_, path_ / kSequences, records::encode(sequences));
}

std::vector<std::string> DataDir::load_asked() const {
  return load_or_default<Asked>(*env_, path_ / kAsked, records::decode_asked).accounts;
}

std::expected<void, IoError> DataDir::save_asked(const std::vector<std::string>& accounts) const {
  return files::write_atomic(*env_, path_ / kAsked, records::encode(Asked{accounts}));
}

std::optional<std::string> DataDir::read_catalog() const {
  return read_all(*env_, catalog_path(), proto::catalog::kMaxFileSize);
}

std::optional<std::string> DataDir::read_manifest(const proto::Sha256& digest) const {
  return read_all(*env_, manifest_path(digest), kManifestLimit);
}

std::optional<std::string> DataDir::read_art(const proto::Sha256& digest,
                                             std::optional<std::uint64_t> size) const {
  return read_all(*env_, art_path(digest), size);
}

std::size_t DataDir::prune(const std::vector<proto::Sha256>& keep) const {
  std::vector<proto::Sha256> sorted = keep;
  std::sort(sorted.begin(), sorted.end());
  platform::files::FileSystem& files = env_->files;
  auto dir = files.open_dir(path_);
  if (!dir) return 0;
  return prune_folder(files, *dir, kArt, "", sorted) +
         prune_folder(files, *dir, kManifests, kManifestSuffix, sorted);
}

std::optional<OpenFile> DataDir::lock_session() const { return lock_file(kSessionLock); }

std::optional<OpenFile> DataDir::lock_catalog() const { return lock_file(kCatalogLock); }

std::optional<OpenFile> DataDir::lock_file(std::string_view name) const {
  platform::files::FileSystem& files = env_->files;
  if (!files.make_dirs(path_)) return std::nullopt;
  auto dir = files.open_dir(path_);
  if (!dir) return std::nullopt;
  auto file = files.create_at(*dir, std::string(name), platform::files::Create::Keep);
  if (!file) return std::nullopt;
  auto locked = files.lock(*file, platform::files::Wait::Yes);
  if (!locked || !*locked) return std::nullopt;
  return std::move(*file);
}

fs::path DataDir::game_root(std::string_view folder) const {
  if (auto chosen = load_settings().game_root) return *chosen;
  fs::path inside = path_ / kGame;
  if (is_ascii_text(platform::text_path::to_text(inside))) return inside;
  return platform::folders::system_drive() / platform::text_path::to_path(folder);
}

}  // namespace core
