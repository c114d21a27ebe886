// Build folder → distribution objects and manifest.
#include "devnet/publish.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace devnet::publish {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Turns a build folder into objects named by the digest of their bytes, plus one JSON manifest
// named the same way. publish_folder checks the recipe, collects and sorts the files, hands each
// to put_file and writes the manifest through write_file after the last object. put_object does
// the same for bytes already in memory, and write_demo_build prepares a folder with a matching
// recipe. The checked failures come back as text in std::expected, and no state is kept between
// calls. Files are hashed in pieces of 1 MiB, so memory use does not grow with file size.
constexpr std::size_t kChunk = 1 << 20;

// ".DS_Store", "thumbs.db", "desktop.ini" (any case) and "._" names other than archives.
bool is_system_name(std::string name) {
  // The parameter is a copy, so it can be lowered in place. Taking unsigned char matters:
  // std::tolower is undefined for negative values other than EOF, which a plain char could give
  // for non-ASCII names.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == ".ds_store" || name == "thumbs.db" || name == "desktop.ini") return true;
  return name.starts_with("._") && !name.ends_with(".jar") && !name.ends_with(".zip");
}

// True only for paths strictly below the folder. "libraries/a.jar" is inside "libraries", but
// "libraries-old/a.jar" is not, because the character at index 9 is '-'. The size test comes first
// so that this index exists. The folder is given without a trailing slash.
bool inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(path.parent_path().string() + ": " + error.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one test after the flush
  // covers all three steps.
  if (!out.flush()) return std::unexpected(path.string() + ": cannot be written");
  return {};
}

// Hashes a file and copies it into the distribution under its digest.
std::expected<proto::FileRef, std::string> put_file(const fs::path& file, const fs::path& dist) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(file.string() + ": cannot be read");
  proto::hash::Sha256Stream stream;
  std::string chunk(kChunk, '\0');
  std::uint64_t size = 0;
  // The last read usually comes up short and sets eof and fail together, yet its bytes still count
  // through gcount. A file of 2.5 MiB gives 1048576, 1048576 and 524288 bytes; an empty file gives
  // one read of 0.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    stream.update(std::string_view(chunk.data(), got));
    size += got;
  }
  // Only bad() marks a real read error here, since fail() is also set by reaching the end.
  if (in.bad()) return std::unexpected(file.string() + ": cannot be read");
  const auto digest = stream.finish();
  if (!digest) return std::unexpected(file.string() + ": " + std::string(digest.error().text()));
  const proto::FileRef ref{.sha256 = *digest, .size = size};
  const auto target = dist / proto::hash::object_path(ref.sha256);
  std::error_code error;
  // An object already present under this digest stands for the same content, so it is not copied
  // again. If the existence check itself fails, the copy is tried and reports its own error.
  if (!fs::exists(target, error)) {
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(target.parent_path().string() + ": " + error.message());
    fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(target.string() + ": " + error.message());
  }
  return ref;
}

}  // namespace

std::expected<Published, std::string> publish_folder(const fs::path& build,
                                                     const BuildRecipe& recipe,
                                                     const fs::path& dist) {
  // Everything in a strict folder belongs to the build, while a seed file is the player's to
  // change, so one path cannot be both. Checking before any file is touched means a refused recipe
  // leaves dist as it was.
  for (const auto& seed : recipe.seed_files) {
    for (const auto& dir : recipe.strict_dirs) {
      if (inside(seed, dir))
        return std::unexpected("seed file " + seed + " lies in a strict folder");
    }
  }
  std::error_code error;
  std::vector<std::pair<std::string, fs::path>> found;
  // The error_code forms do not throw for a missing or unreadable folder; they end the loop, and
  // the check after it reports the error.
  for (fs::recursive_directory_iterator it(build, error), end; !error && it != end;
       it.increment(error)) {
    // symlink_status describes the link itself, not its target, so a link to a regular file is
    // skipped.
    const auto status = it->symlink_status(error);
    if (error) break;
    if (!fs::is_regular_file(status) || is_system_name(it->path().filename().string())) continue;
    // The generic form uses '/' on every platform, which the comparisons with the recipe's seed
    // and java paths rely on.
    found.emplace_back(fs::relative(it->path(), build).generic_string(), it->path());
  }
  if (error) return std::unexpected(build.string() + ": " + error.message());
  if (found.empty()) return std::unexpected(build.string() + ": no files to publish");
  // Directory order is unspecified. Sorting by relative path gives the same manifest bytes, and so
  // the same digest, for the same files and recipe.
  std::ranges::sort(found);

  Json files = Json::array();
  for (const auto& [path, file] : found) {
    // Two files with equal content share one object but keep their own entries in the manifest.
    auto ref = put_file(file, dist);
    if (!ref) return std::unexpected(ref.error());
    const bool seed = std::ranges::find(recipe.seed_files, path) != recipe.seed_files.end();
    files.push_back(Json{{"path", path},
                         {"size", ref->size},
                         {"sha256", ref->sha256.str()},
                         {"policy", seed ? "seed" : "strict"},
                         {"exec", path == recipe.java},
                         {"source", Json{{"kind", "dist"}}}});
  }

  Json platform{{"strict_dirs", recipe.strict_dirs},
                {"files", std::move(files)},
                {"launch", Json{{"java", recipe.java},
                                {"main_class", recipe.main_class},
                                {"classpath", recipe.classpath},
                                {"jvm_args", recipe.jvm_args},
                                {"game_args", recipe.game_args}}}};
  // ordered_json writes keys in the order given here, so reordering them changes the manifest's
  // digest.
  Json manifest{{"format", 1},
                {"build", Json{{"id", recipe.id}, {"version", recipe.version}}},
                {"memory", Json{{"min_mb", recipe.min_mb},
                                {"recommended_mb", recipe.recommended_mb},
                                {"max_mb", recipe.max_mb}}},
                {"platforms", Json{{recipe.platform, std::move(platform)}}}};

  Published published;
  published.manifest_json = manifest.dump(2);
  // The digest covers exactly the text that is written and returned. Dumping again with another
  // indent would give other bytes and break the reference.
  const auto digest = proto::hash::sha256_hex(published.manifest_json);
  if (!digest) return std::unexpected(std::string(digest.error().text()));
  published.manifest = {.sha256 = *digest, .size = published.manifest_json.size()};
  published.files = found.size();
  // Written last, so a run that fails on an object leaves no new manifest naming it.
  auto written = write_file(dist / proto::hash::manifest_path(published.manifest.sha256),
                            published.manifest_json);
  if (!written) return std::unexpected(written.error());
  return published;
}

std::expected<proto::FileRef, std::string> put_object(std::string_view bytes,
                                                      const fs::path& dist) {
  const auto digest = proto::hash::sha256_hex(bytes);
  if (!digest) return std::unexpected(std::string(digest.error().text()));
  const proto::FileRef ref{.sha256 = *digest, .size = bytes.size()};
  auto written = write_file(dist / proto::hash::object_path(ref.sha256), bytes);
  if (!written) return std::unexpected(written.error());
  return ref;
}

std::expected<BuildRecipe, std::string> write_demo_build(const fs::path& folder) {
  const std::pair<std::string_view, std::string_view> files[] = {
      {"runtime/bin/java.exe", "stand-in of the Java runtime of the demo build\n"},
      {"libraries/demo-game.jar", "stand-in of the game archive of the demo build\n"},
      {"config/demo.properties", "# the player may change this file\nview-distance = 8\n"},
  };
  // These paths must agree with the recipe below: the first two lie in its strict folders, and the
  // config file lies outside them, as a seed file must.
  for (const auto& [path, bytes] : files) {
    auto written = write_file(folder / path, bytes);
    if (!written) return std::unexpected(written.error());
  }
  // Platform, memory limits and arguments keep the defaults of BuildRecipe.
  BuildRecipe recipe;
  recipe.id = "demo";
  recipe.version = 1;
  recipe.strict_dirs = {"libraries", "runtime"};
  recipe.seed_files = {"config/demo.properties"};
  recipe.java = "runtime/bin/java.exe";
  recipe.main_class = "net.orteg.demo.Main";
  recipe.classpath = {"libraries/demo-game.jar"};
  return recipe;
}

std::string_view demo_poster() {
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the data holds zero bytes, at which a C string would
  // end. The array is static, so the view stays valid after the return.
  return {reinterpret_cast<const char*>(kPng), sizeof kPng};
}

std::string_view demo_video() {
  static constexpr unsigned char kMp4[] = {
      0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 'i',  's',  'o',  'm',  0x00, 0x00, 0x02, 0x00,
      'i',  's',  'o',  'm',  'm', 'p', '4', '1', 0x00, 0x00, 0x00, 0x08, 'f',  'r',  'e',  'e'};
  return {reinterpret_cast<const char*>(kMp4), sizeof kMp4};
}

}  // namespace devnet::publish
