// licenses: the build-time generator of the page's licence list, "licenses.json".
//
//   licenses --output <licenses.json> --platform <name> --fonts <folder> [--pkg-config <program>]
//            --module <pkg-config module>...
//   licenses --library-of <link name>
//
// The second form prints the name under which the list shows the library linked as -l<link name>
// (or fails when it is not known); the tests hold a linked program's libraries against it.
//
// The modules are the pkg-config modules of the libraries the program links. The generator adds
// every module they require (publicly, as pkg-config links them), asks pkg-config for each
// version, and checks that every library on their link line belongs to a module it knows: a
// library the program links without a licence here stops the build, and so does one whose
// module is not in the table below. Several modules of one library at one version make one entry;
// a library in two versions is listed twice. The fonts' licences are read from their npm
// packages (<folder> holds @fontsource-variable's packages). The output is rewritten only when
// its text changes.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_files.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using app::tools::fail;
using app::tools::read_file;
using app::tools::Result;
using app::tools::write_if_changed;

// A library as the list names it, the licence it declares (an SPDX expression), and what of it
// pkg-config knows: its modules and the names of the files they link ("-l" without the prefix).
struct Library {
  std::string_view name;
  std::string_view license;
  std::vector<std::string_view> modules;
  std::vector<std::string_view> links;
};

const std::vector<Library>& known_libraries() {
  static const std::vector<Library> libraries = {
      {"ATK", "LGPL-2.0-or-later", {"atk"}, {"atk-1.0"}},
      {"Brotli",
       "MIT",
       {"libbrotlienc", "libbrotlidec", "libbrotlicommon"},
       {"brotlienc", "brotlidec", "brotlicommon"}},
      {"cairo", "LGPL-2.1-only OR MPL-1.1", {"cairo", "cairo-gobject"}, {"cairo", "cairo-gobject"}},
      {"curl", "curl", {"libcurl"}, {"curl"}},
      {"fmt", "MIT", {"fmt"}, {"fmt"}},
      {"GdkPixbuf", "LGPL-2.1-or-later", {"gdk-pixbuf-2.0"}, {"gdk_pixbuf-2.0"}},
      {"GLib",
       "LGPL-2.1-or-later",
       {"glib-2.0", "gobject-2.0", "gio-2.0", "gio-unix-2.0", "gmodule-2.0",
        "gmodule-no-export-2.0"},
       {"glib-2.0", "gobject-2.0", "gio-2.0", "gmodule-2.0"}},
      {"GTK", "LGPL-2.0-or-later", {"gtk+-3.0", "gdk-3.0"}, {"gtk-3", "gdk-3"}},
      {"HarfBuzz", "MIT", {"harfbuzz"}, {"harfbuzz"}},
      {"JSON for Modern C++", "MIT", {"nlohmann_json"}, {}},
      {"libsecret", "LGPL-2.1-or-later", {"libsecret-1"}, {"secret-1"}},
      {"libsodium", "ISC", {"libsodium"}, {"sodium"}},
      {"libsoup", "LGPL-2.1-or-later", {"libsoup-3.0"}, {"soup-3.0"}},
      {"libzip", "BSD-3-Clause", {"libzip"}, {"zip"}},
      {"OpenSSL", "Apache-2.0", {"libcrypto", "libssl", "openssl"}, {"crypto", "ssl"}},
      {"Pango", "LGPL-2.0-or-later", {"pango", "pangocairo"}, {"pango-1.0", "pangocairo-1.0"}},
      {"toml++", "MIT", {"tomlplusplus"}, {"tomlplusplus"}},
      {"WebKitGTK",
       "LGPL-2.0-or-later AND BSD-2-Clause",
       {"webkit2gtk-4.1", "javascriptcoregtk-4.1"},
       {"webkit2gtk-4.1", "javascriptcoregtk-4.1"}},
      {"XCB", "MIT", {"xcb", "xau", "xdmcp"}, {"xcb", "Xau", "Xdmcp"}},
      {"Xlib", "MIT", {"x11", "xext", "xproto", "xextproto", "kbproto"}, {"X11", "Xext"}},
      {"zlib", "Zlib", {"zlib"}, {"z"}},
  };
  return libraries;
}

// The window library, first in the short list.
constexpr std::string_view kWindowLibrary = "WebKitGTK";

struct Font {
  std::string_view name;
  std::string_view package;  // the npm package's folder under @fontsource-variable
};
constexpr Font kFonts[] = {
    {"Tektur", "tektur"}, {"JetBrains Mono", "jetbrains-mono"}, {"Onest", "onest"}};
constexpr std::string_view kFontShortLicense = "SIL OFL 1.1";

struct Game {
  std::string_view name;
  std::string_view license;
};
constexpr Game kGame[] = {{"NeoForge", "LGPL-2.1"}, {"Minecraft", "EULA Mojang"}};

struct Options {
  fs::path output;
  std::string platform;
  fs::path fonts;
  std::string pkg_config = "pkg-config";
  std::vector<std::string> modules;
  std::string library_of;
};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--output" && has_value) {
      options.output = argv[++i];
    } else if (arg == "--platform" && has_value) {
      options.platform = argv[++i];
    } else if (arg == "--fonts" && has_value) {
      options.fonts = argv[++i];
    } else if (arg == "--pkg-config" && has_value) {
      options.pkg_config = argv[++i];
    } else if (arg == "--module" && has_value) {
      options.modules.emplace_back(argv[++i]);
    } else if (arg == "--library-of" && has_value) {
      options.library_of = argv[++i];
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  if (!options.library_of.empty()) return options;
  if (options.output.empty() || options.platform.empty() || options.fonts.empty() ||
      options.modules.empty()) {
    return fail(
        "usage: licenses --output FILE --platform NAME --fonts FOLDER [--pkg-config PROGRAM] "
        "--module NAME... | --library-of LINK");
  }
  return options;
}

// Names go through a shell below, so only plain ones are taken.
bool is_plain(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-' || c == '/';
  });
}

// What pkg-config prints for `arguments` (plain words), or a failure naming them.
Result<std::string> pkg_config(const Options& options, const std::string& arguments) {
  const std::string command =
      fmt::format("{} --print-errors {} 2>&1", options.pkg_config, arguments);
  const auto close = [](std::FILE* f) { return pclose(f); };
  std::unique_ptr<std::FILE, decltype(close)> pipe(popen(command.c_str(), "r"), close);
  if (!pipe) return fail(fmt::format("cannot run {}", options.pkg_config));
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, n);
  }
  const int status = pclose(pipe.release());
  if (status != 0) return fail(fmt::format("pkg-config {} failed: {}", arguments, out));
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

const Library* library_of_module(std::string_view module) {
  for (const Library& library : known_libraries()) {
    if (std::ranges::find(library.modules, module) != library.modules.end()) return &library;
  }
  return nullptr;
}

const Library* library_of_link(std::string_view link) {
  for (const Library& library : known_libraries()) {
    if (std::ranges::find(library.links, link) != library.links.end()) return &library;
  }
  return nullptr;
}

struct Linked {
  const Library* library;
  std::string version;
  friend auto operator<=>(const Linked&, const Linked&) = default;
};

// Every module the given ones require, themselves included, in the order first met.
Result<std::vector<std::string>> closure(const Options& options) {
  std::vector<std::string> found;
  std::vector<std::string> queue = options.modules;
  while (!queue.empty()) {
    std::string module = std::move(queue.back());
    queue.pop_back();
    if (std::ranges::find(found, module) != found.end()) continue;
    if (!is_plain(module)) return fail(fmt::format("\"{}\" is not a module name", module));
    auto requires_text = pkg_config(options, "--print-requires " + module);
    if (!requires_text) return std::unexpected(requires_text.error());
    // Each line is a module, perhaps followed by a version condition ("glib-2.0 >= 2.56").
    std::istringstream lines(*requires_text);
    for (std::string line; std::getline(lines, line);) {
      const auto parts = words(line);
      if (!parts.empty()) queue.push_back(parts.front());
    }
    found.push_back(std::move(module));
  }
  return found;
}

Result<std::set<Linked>> linked_libraries(const Options& options) {
  auto modules = closure(options);
  if (!modules) return std::unexpected(modules.error());
  std::set<Linked> linked;
  std::set<const Library*> covered;
  std::string all;
  for (const std::string& module : *modules) {
    const Library* library = library_of_module(module);
    if (library == nullptr) {
      return fail(fmt::format(
          "the program links the module {} whose licence is not known: add it to the list",
          module));
    }
    auto version = pkg_config(options, "--modversion " + module);
    if (!version) return std::unexpected(version.error());
    const auto parts = words(*version);
    if (parts.size() != 1) return fail(fmt::format("{} has no plain version", module));
    linked.insert({library, parts.front()});
    covered.insert(library);
    all += " " + module;
  }
  // A library on the link line that none of the modules owns is linked all the same (a module
  // may name another project's library in its own flags): it is listed through its own module.
  auto libs = pkg_config(options, "--libs-only-l" + all);
  if (!libs) return std::unexpected(libs.error());
  for (const std::string& flag : words(*libs)) {
    if (!flag.starts_with("-l")) continue;
    const std::string link = flag.substr(2);
    const Library* library = library_of_link(link);
    if (library == nullptr) {
      return fail(fmt::format(
          "the program links -l{} whose licence is not known: add it to the list", link));
    }
    if (covered.contains(library)) continue;
    const std::string module{library->modules.front()};
    auto version = pkg_config(options, "--modversion " + module);
    if (!version) return std::unexpected(version.error());
    const auto parts = words(*version);
    if (parts.size() != 1) return fail(fmt::format("{} has no plain version", module));
    linked.insert({library, parts.front()});
    covered.insert(library);
  }
  return linked;
}

// The licence an npm package declares in its package.json.
Result<std::string> package_license(const fs::path& package) {
  auto text = read_file(package / "package.json");
  if (!text) return std::unexpected(text.error());
  const Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("license") ||
      !json["license"].is_string()) {
    return fail(fmt::format("{} declares no licence", (package / "package.json").string()));
  }
  return json["license"].get<std::string>();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<Json> licence_list(const Options& options) {
  auto linked = linked_libraries(options);
  if (!linked) return std::unexpected(linked.error());

  Json list = Json::object();
  list["about"] = fmt::format(
      "Written at build time by the launcher's licence generator for {}: the libraries the "
      "program links, its fonts and the game.",
      options.platform);

  const Library* window = nullptr;
  for (const Library& library : known_libraries()) {
    if (library.name == kWindowLibrary) window = &library;
  }
  Json& short_list = list["short"] = Json::array();
  short_list.push_back({{"name", window->name}, {"license", window->license}});
  for (const Font& font : kFonts) {
    short_list.push_back({{"name", font.name}, {"license", kFontShortLicense}});
  }
  for (const Game& part : kGame) {
    short_list.push_back({{"name", part.name}, {"license", part.license}});
  }

  Json& all = list["all"] = Json::array();
  for (const Font& font : kFonts) {
    auto license = package_license(options.fonts / font.package);
    if (!license) return std::unexpected(license.error());
    all.push_back({{"name", font.name}, {"license", *license}, {"kind", "font"}});
  }
  for (const Game& part : kGame) {
    all.push_back({{"name", part.name}, {"license", part.license}, {"kind", "game"}});
  }
  std::vector<Linked> libraries(linked->begin(), linked->end());
  std::ranges::sort(libraries, [](const Linked& a, const Linked& b) {
    const auto key = [](const Linked& l) { return std::pair(lower(l.library->name), l.version); };
    return key(a) < key(b);
  });
  for (const Linked& l : libraries) {
    all.push_back({{"name", l.library->name},
                   {"license", l.library->license},
                   {"kind", "library"},
                   {"version", l.version}});
  }
  if (window == nullptr ||
      std::ranges::none_of(libraries, [window](const Linked& l) { return l.library == window; })) {
    return fail(fmt::format("the program does not link {}, the window library", kWindowLibrary));
  }
  return list;
}

Result<bool> run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return std::unexpected(options.error());
  if (!options->library_of.empty()) {
    const Library* library = library_of_link(options->library_of);
    if (library == nullptr) return fail(fmt::format("-l{} is not known", options->library_of));
    std::printf("%.*s\n", static_cast<int>(library->name.size()), library->name.data());
    return true;
  }
  if (!is_plain(options->pkg_config)) {
    return fail(fmt::format("\"{}\" is not a plain program path", options->pkg_config));
  }
  auto list = licence_list(*options);
  if (!list) return std::unexpected(list.error());
  return write_if_changed(options->output, list->dump(2) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto done = run(argc, argv);
  if (!done) {
    std::fprintf(stderr, "licenses: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
