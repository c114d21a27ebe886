// Sample build manifests; see manifest_sample.h.
#include "proto/testing/manifest_sample.h"

#include <fmt/format.h>

namespace proto::testing {
namespace {

using nlohmann::ordered_json;

// Like the catalog's references, this hashes a name in place of content, so a sample file needs no
// real bytes behind it.
std::string digest_of(std::string_view name) { return hash::sha256_hex(name).value().string(); }

// The digest comes from `path` alone, so a file has the same digest on each platform, whatever its
// size or policy. `source` is taken by value and moved into the result.
ordered_json file(std::string_view path, std::uint64_t size, std::string_view policy,
                  ordered_json source, bool exec = false) {
  return {{"path", path},     {"size", size}, {"sha256", digest_of(path)},
          {"policy", policy}, {"exec", exec}, {"source", std::move(source)}};
}

ordered_json dist() { return {{"kind", "dist"}}; }

}  // namespace

// The eight entries written out here are the base that `kSamplePlatformFiles` counts; a smaller
// `files` still returns all eight. Other members refer to them by path, so renaming one means
// changing the step, the launch section or the forced configuration too.
ordered_json sample_platform(std::size_t files) {
  ordered_json list = ordered_json::array({
      file("runtime/bin/java", 8'432, "strict", dist(), true),
      file("libraries/game.jar", 21'337'000, "strict", dist()),
      file("libraries/patcher.jar", 120'000, "strict",
           {{"kind", "download"},
            {"urls",
             {"https://tools.example.net/patcher-1.2.jar", "http://127.0.0.1:8080/patcher.jar"}}}),
      file("libraries/patched.jar", 21'400'000, "strict", {{"kind", "derived"}, {"step", "patch"}}),
      file("mods/example.jar", 52'000, "managed", dist()),
      file("config/game.cfg", 300, "seed", dist()),
      file("resourcepacks/world.zip", 0, "seed", dist()),
      file("options-default.txt", 12, "managed", dist()),
  });
  // Starts after the base entries, so the total is exactly `files` when that is above eight. The
  // first extra, i = 8, is libraries/org/example/lib8/8/lib8-8.jar of 1008 bytes; i = 100 is
  // lib3/9/lib100-9.jar of 1100 bytes under the same root. Directories may repeat, but `i` in the
  // file name keeps every path distinct.
  for (std::size_t i = list.size(); i < files; ++i) {
    list.push_back(
        file(fmt::format("libraries/org/example/lib{}/{}/lib{}-{}.jar", i % 97, i % 13, i, i % 13),
             1'000 + i, "strict", dist()));
  }
  // Index 3 is libraries/patched.jar, so the step's output repeats the size and digest of the
  // listed file and the two cannot drift apart. Take the reference only after the loop, because
  // `push_back` may reallocate the array. Moving `list` into the result hands over the array's
  // storage without relocating its elements, so the later reads through the reference still work.
  const ordered_json& patched = list[3];
  // nlohmann/json turns a braced list into an object when every element is a pair led by a string,
  // and into an array otherwise. That is why a single object inside an array, as in
  // "forced_config", "steps" and "outputs", has one more pair of braces. The ${...} texts are
  // ordinary strings that nothing here fills in.
  return {
      {"strict_dirs", {"runtime", "libraries", "mods"}},
      {"files", std::move(list)},
      {"nested",
       {{{"name", "inner-lib.jar"}, {"sha256", digest_of("inner-lib.jar")}},
        {{"name", "inner-lib.jar"}, {"sha256", digest_of("inner-lib.jar v2")}}}},
      {"forced_config",
       {{{"path", "config/game.cfg"},
         {"keys", {{"render.distance", "8"}, {"title", "\"Мир\""}, {"empty", ""}}}}}},
      {"steps",
       {{{"id", "patch"},
         {"tool", "libraries/patcher.jar"},
         {"jvm_args", {"-Xmx256m"}},
         {"args", {"--in", "${root}/libraries/game.jar", "--out", "${out}/libraries/patched.jar"}},
         {"inputs", {"libraries/game.jar"}},
         {"outputs",
          {{{"path", "libraries/patched.jar"},
            {"size", patched["size"]},
            {"sha256", patched["sha256"]}}}}}}},
      {"launch",
       {{"java", "runtime/bin/java"},
        {"main_class", "net.example.client.Main$Start"},
        {"classpath", {"libraries/patched.jar", "libraries/game.jar"}},
        {"jvm_args",
         {"-Xmx${memory_mb}M", "-Djava.library.path=${natives_dir}",
          "-Dlibraries=${libraries_dir}"}},
        {"game_args",
         {"--gameDir", "${game_dir}", "--assetsDir", "${assets_dir}", "--username",
          "${player_name}", "--uuid", "${player_uuid}", "--server", "${server_host}", "--port",
          "${server_port}", "--discovery", "${discovery_url}", "--title", "Ортег"}}}},
  };
}

// Both platforms get equal content from separate calls, so a test can change one and leave the
// other as it was.
ordered_json sample_manifest() {
  return {
      {"format", 1},
      {"build", {{"id", kSampleBuildId}, {"version", kSampleBuildVersion}}},
      {"memory", {{"min_mb", 1024}, {"recommended_mb", 4096}, {"max_mb", 16384}}},
      {"presets",
       {{{"id", "low"}, {"options", {{"renderDistance", "6"}, {"graphicsMode", "0"}}}},
        {{"id", "medium"}, {"options", {{"renderDistance", "12"}, {"graphicsMode", "1"}}}},
        {{"id", "high"}, {"options", {{"renderDistance", "24"}, {"graphicsMode", "2"}}}}}},
      {"forced_options", {{"lang", "ru_ru"}, {"pauseOnLostFocus", "false"}}},
      {"packs", {"base", "Основной пакет"}},
      {"platforms",
       {{std::string(kLinuxPlatform), sample_platform()},
        {std::string(kWindowsPlatform), sample_platform()}}},
  };
}

// Hash the exact text that will be served, since dumping the JSON differently changes the digest.
// The manifest references in `sample_server` are digests of names, so a catalog that is to match a
// real manifest needs this value put in their place.
FileRef reference_of(std::string_view bytes) {
  return {hash::sha256_hex(bytes).value(), bytes.size()};
}

}  // namespace proto::testing
