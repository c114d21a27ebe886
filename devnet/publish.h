// Publishing a game build into the stand-in distribution: every file of a build folder becomes a
// content-addressed object ("objects/{first two digits}/{sha256}") and the build's manifest
// ("manifests/{sha256}.json") lists them for one platform. The distribution folder is what a
// `Site` serves with `serve_folder`.
//
// The manifest is the smallest valid one for the build: format 1, the build's id and version,
// its memory, one platform whose files all come from the distribution ("dist"), the strict
// folders and seed files the recipe names, and the launch command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hash.h"

namespace devnet::publish {

struct BuildRecipe {
  std::string id = "demo";
  std::uint64_t version = 1;
  std::string platform = "windows-x86_64";
  std::uint32_t min_mb = 1024;
  std::uint32_t recommended_mb = 2048;
  std::uint32_t max_mb = 4096;
  // Relative folders whose whole content belongs to the build.
  std::vector<std::string> strict_dirs{};
  // Relative paths of files the player may change once placed ("seed"); every other file is
  // "strict".
  std::vector<std::string> seed_files{};
  // The launch command; `java` is marked as a program.
  std::string java{};
  std::string main_class{};
  std::vector<std::string> classpath{};
  std::vector<std::string> jvm_args{"-Xmx${memory_mb}M"};
  std::vector<std::string> game_args{"--gameDir", "${game_dir}"};
};

struct Published {
  proto::FileRef manifest{};
  std::string manifest_json{};
  std::size_t files = 0;
};

// Copies every regular file under `build` (links and the names systems make by themselves are
// left out) into `dist` as objects and writes the manifest there.
[[nodiscard]] std::expected<Published, std::string> publish_folder(
    const std::filesystem::path& build, const BuildRecipe& recipe,
    const std::filesystem::path& dist);

// Puts `bytes` into `dist` as one object (a poster, a video) and gives its reference.
[[nodiscard]] std::expected<proto::FileRef, std::string> put_object(
    std::string_view bytes, const std::filesystem::path& dist);

// Writes a small build to show into `folder` (a stand-in Java runtime, the game's archive and a
// seed configuration file) and gives its description.
[[nodiscard]] std::expected<BuildRecipe, std::string> write_demo_build(
    const std::filesystem::path& folder);

// A 1×1 PNG picture, the demo's poster.
[[nodiscard]] std::string_view demo_poster();

// The head of an MP4 video (its "ftyp" box and an empty "free" box), the demo's video: enough
// for the launcher to tell its type, not a playable film.
[[nodiscard]] std::string_view demo_video();

}  // namespace devnet::publish
