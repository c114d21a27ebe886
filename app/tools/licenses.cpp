// licenses: the build-time generator of the page's licence list, "licenses.json".
//
//   licenses --output <licenses.json> --platform <name> --fonts <folder> [--pkg-config <program>]
//            --module <module>... [--version <module>=<version>]... [--text <module>=<file>]...
//            [--with-texts]
//   licenses --library-of <link name> [--platform <name>]
//   licenses --linked-in <linker map> --own <folder> --platform <name> --output <file>
//
// The second form prints the name under which the list shows the library linked as -l<link name>
// (or fails when it is not known); the tests hold a linked program's libraries against it. The
// third reads the map a static link wrote and writes, one line each, the archives the linker took
// members from with the name the list shows them under ("<archive file>\t<name>"), leaving out
// the program's own archives (under <folder>) and the system's import libraries; an archive of
// unknown licence stops it. The tests hold the Windows program's list against that file.
//
// The modules are the pkg-config modules of the libraries the program links. The generator adds
// every module they require (publicly, as pkg-config links them), asks pkg-config for each
// version, and checks that every library on their link line belongs to a module it knows: a
// library the program links without a licence here stops the build, and so does one whose
// module is not in the table below. A module given a --version is not asked of pkg-config: a
// header-only library, or a runtime the compiler links by itself. Several modules of one library
// at one version make one entry; a library in two versions is listed twice. A program linked
// statically carries its libraries, so it carries their licence texts too: --text names the file
// that holds the licence of a module's library, and with --with-texts every library must have
// one (the entry's "text"). The fonts' licences are read from their npm packages (<folder> holds
// @fontsource-variable's packages). The output is rewritten only when its text changes.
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

// Which build a library belongs to: a link name means different things on the two systems
// ("-lpthread" is the C library's on Linux, winpthreads on Windows).
enum class Platform { kLinux, kWindows, kBoth };

// Whether the list names a library: the system's own (Windows' DLLs, reached through the import
// libraries of the toolchain) ship with the system and are not the program's to list.
enum class Listing { kListed, kSystem };

// A library as the list names it, the licence it declares (an SPDX expression), and what of it
// pkg-config knows: its modules and the names of the files they link ("-l" without the prefix).
struct Library {
  std::string_view name;
  std::string_view license;
  Platform platform;
  std::vector<std::string_view> modules;
  std::vector<std::string_view> links;
  Listing listing = Listing::kListed;
};

const std::vector<Library>& known_libraries() {
  using enum Platform;
  static const std::vector<Library> libraries = {
      {"ATK", "LGPL-2.0-or-later", kLinux, {"atk"}, {"atk-1.0"}},
      {"Brotli",
       "MIT",
       kBoth,
       {"libbrotlienc", "libbrotlidec", "libbrotlicommon"},
       {"brotlienc", "brotlidec", "brotlicommon"}},
      {"cairo",
       "LGPL-2.1-only OR MPL-1.1",
       kLinux,
       {"cairo", "cairo-gobject"},
       {"cairo", "cairo-gobject"}},
      {"curl", "curl", kBoth, {"libcurl"}, {"curl"}},
      {"fmt", "MIT", kBoth, {"fmt"}, {"fmt"}},
      // The C++ library and the compiler's own support code, linked into every program.
      {"GCC runtime libraries",
       "GPL-3.0-or-later WITH GCC-exception-3.1",
       kWindows,
       {"libstdc++"},
       {"stdc++", "supc++", "gcc", "gcc_eh", "ssp"}},
      {"GdkPixbuf", "LGPL-2.1-or-later", kLinux, {"gdk-pixbuf-2.0"}, {"gdk_pixbuf-2.0"}},
      {"GLib",
       "LGPL-2.1-or-later",
       kLinux,
       {"glib-2.0", "gobject-2.0", "gio-2.0", "gio-unix-2.0", "gmodule-2.0",
        "gmodule-no-export-2.0"},
       {"glib-2.0", "gobject-2.0", "gio-2.0", "gmodule-2.0"}},
      {"GTK", "LGPL-2.0-or-later", kLinux, {"gtk+-3.0", "gdk-3.0"}, {"gtk-3", "gdk-3"}},
      {"HarfBuzz", "MIT", kLinux, {"harfbuzz"}, {"harfbuzz"}},
      {"JSON for Modern C++", "MIT", kBoth, {"nlohmann_json"}, {}},
      {"libsecret", "LGPL-2.1-or-later", kLinux, {"libsecret-1"}, {"secret-1"}},
      {"libsodium", "ISC", kBoth, {"libsodium"}, {"sodium"}},
      {"libsoup", "LGPL-2.1-or-later", kLinux, {"libsoup-3.0"}, {"soup-3.0"}},
      {"libzip", "BSD-3-Clause", kBoth, {"libzip"}, {"zip"}},
      // The C runtime's start-up and helpers around the system's C library (and the GUIDs of
      // libuuid, which is mingw-w64's code, not an import library).
      {"mingw-w64 runtime",
       "ZPL-2.1",
       kWindows,
       {"mingw-w64"},
       {"mingw32", "mingwex", "moldname", "msvcrt", "ucrt", "ucrtbase", "uuid"}},
      {"OpenSSL", "Apache-2.0", kLinux, {"libcrypto", "libssl", "openssl"}, {"crypto", "ssl"}},
      {"Pango",
       "LGPL-2.0-or-later",
       kLinux,
       {"pango", "pangocairo"},
       {"pango-1.0", "pangocairo-1.0"}},
      {"toml++", "MIT", kBoth, {"tomlplusplus"}, {"tomlplusplus"}},
      // The SDK's loader, shipped beside the program and loaded when the window is made.
      {"WebView2", "BSD-3-Clause", kWindows, {"WebView2Loader"}, {}},
      {"WebKitGTK",
       "LGPL-2.0-or-later AND BSD-2-Clause",
       kLinux,
       {"webkit2gtk-4.1", "javascriptcoregtk-4.1"},
       {"webkit2gtk-4.1", "javascriptcoregtk-4.1"}},
      {"winpthreads", "MIT AND BSD-3-Clause", kWindows, {"winpthreads"}, {"pthread", "winpthread"}},
      {"Windows",
       "",
       kWindows,
       {},
       {"advapi32", "bcrypt",   "comctl32", "comdlg32", "crypt32",  "dwmapi",  "gdi32",  "imm32",
        "iphlpapi", "kernel32", "ntdll",    "ole32",    "oleaut32", "secur32", "shcore", "shell32",
        "shlwapi",  "user32",   "userenv",  "uxtheme",  "version",  "winmm",   "ws2_32"},
       Listing::kSystem},
      {"XCB", "MIT", kLinux, {"xcb", "xau", "xdmcp"}, {"xcb", "Xau", "Xdmcp"}},
      {"Xlib", "MIT", kLinux, {"x11", "xext", "xproto", "xextproto", "kbproto"}, {"X11", "Xext"}},
      {"zlib", "Zlib", kBoth, {"zlib"}, {"z"}},
  };
  return libraries;
}

// Each build's name, and its window library, first in the short list.
struct Target {
  std::string_view name;
  Platform platform;
  std::string_view window;
};
constexpr Target kTargets[] = {{"linux-x86_64", Platform::kLinux, "WebKitGTK"},
                               {"windows-x86_64", Platform::kWindows, "WebView2"}};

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
  std::string platform_name;
  const Target* target = nullptr;
  fs::path fonts;
  std::string pkg_config = "pkg-config";
  std::vector<std::string> modules;
  std::map<std::string, std::string> versions;  // module -> version, not asked of pkg-config
  std::map<std::string, fs::path> texts;        // module -> file of its library's licence
  bool with_texts = false;
  std::string library_of;
  fs::path linked_in;
  fs::path own;
};

// "<module>=<value>" into the map, once per module.
template <typename Value>
Result<bool> put_pair(std::string_view option, std::string_view arg,
                      std::map<std::string, Value>& into) {
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == arg.size()) {
    return fail(fmt::format("{} takes <module>=<value>, not \"{}\"", option, arg));
  }
  const std::string module(arg.substr(0, equals));
  if (!into.emplace(module, Value(std::string(arg.substr(equals + 1)))).second) {
    return fail(fmt::format("{} is given twice for {}", option, module));
  }
  return true;
}

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--output" && has_value) {
      options.output = argv[++i];
    } else if (arg == "--platform" && has_value) {
      options.platform_name = argv[++i];
    } else if (arg == "--fonts" && has_value) {
      options.fonts = argv[++i];
    } else if (arg == "--pkg-config" && has_value) {
      options.pkg_config = argv[++i];
    } else if (arg == "--module" && has_value) {
      options.modules.emplace_back(argv[++i]);
    } else if (arg == "--version" && has_value) {
      if (auto put = put_pair(arg, argv[++i], options.versions); !put)
        return std::unexpected(put.error());
    } else if (arg == "--text" && has_value) {
      if (auto put = put_pair(arg, argv[++i], options.texts); !put)
        return std::unexpected(put.error());
    } else if (arg == "--with-texts") {
      options.with_texts = true;
    } else if (arg == "--library-of" && has_value) {
      options.library_of = argv[++i];
    } else if (arg == "--linked-in" && has_value) {
      options.linked_in = argv[++i];
    } else if (arg == "--own" && has_value) {
      options.own = argv[++i];
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  // --library-of answered for Linux before the list knew other builds.
  if (options.platform_name.empty() && !options.library_of.empty()) {
    options.platform_name = kTargets[0].name;
  }
  for (const Target& target : kTargets) {
    if (target.name == options.platform_name) options.target = &target;
  }
  if (options.target == nullptr) {
    return fail(fmt::format("\"{}\" is not a platform the list knows", options.platform_name));
  }
  if (!options.library_of.empty()) return options;
  if (!options.linked_in.empty()) {
    if (options.own.empty() || options.output.empty()) {
      return fail("usage: licenses --linked-in MAP --own FOLDER --platform NAME --output FILE");
    }
    return options;
  }
  if (options.output.empty() || options.fonts.empty() || options.modules.empty()) {
    return fail(
        "usage: licenses --output FILE --platform NAME --fonts FOLDER [--pkg-config PROGRAM] "
        "--module NAME... [--version MODULE=VERSION]... [--text MODULE=FILE]... [--with-texts] "
        "| --library-of LINK [--platform NAME] "
        "| --linked-in MAP --own FOLDER --platform NAME --output FILE");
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

bool on(const Library& library, const Target& target) {
  return library.platform == Platform::kBoth || library.platform == target.platform;
}

const Library* library_of_module(const Target& target, std::string_view module) {
  for (const Library& library : known_libraries()) {
    if (on(library, target) &&
        std::ranges::find(library.modules, module) != library.modules.end()) {
      return &library;
    }
  }
  return nullptr;
}

const Library* library_of_link(const Target& target, std::string_view link) {
  for (const Library& library : known_libraries()) {
    if (on(library, target) && std::ranges::find(library.links, link) != library.links.end()) {
      return &library;
    }
  }
  return nullptr;
}

struct Linked {
  const Library* library;
  std::string version;
  friend auto operator<=>(const Linked&, const Linked&) = default;
};

// Every module the given ones require, themselves included, in the order first met. A module
// with a given version is not pkg-config's and requires nothing.
Result<std::vector<std::string>> closure(const Options& options) {
  std::vector<std::string> found;
  std::vector<std::string> queue = options.modules;
  while (!queue.empty()) {
    std::string module = std::move(queue.back());
    queue.pop_back();
    if (std::ranges::find(found, module) != found.end()) continue;
    if (!is_plain(module)) return fail(fmt::format("\"{}\" is not a module name", module));
    if (!options.versions.contains(module)) {
      auto requires_text = pkg_config(options, "--print-requires " + module);
      if (!requires_text) return std::unexpected(requires_text.error());
      // Each line is a module, perhaps followed by a version condition ("glib-2.0 >= 2.56").
      std::istringstream lines(*requires_text);
      for (std::string line; std::getline(lines, line);) {
        const auto parts = words(line);
        if (!parts.empty()) queue.push_back(parts.front());
      }
    }
    found.push_back(std::move(module));
  }
  return found;
}

Result<std::string> version_of(const Options& options, const std::string& module) {
  if (const auto given = options.versions.find(module); given != options.versions.end()) {
    if (words(given->second).size() != 1)
      return fail(fmt::format("{} has no plain version", module));
    return given->second;
  }
  auto version = pkg_config(options, "--modversion " + module);
  if (!version) return std::unexpected(version.error());
  const auto parts = words(*version);
  if (parts.size() != 1) return fail(fmt::format("{} has no plain version", module));
  return parts.front();
}

Result<std::set<Linked>> linked_libraries(const Options& options) {
  const Target& target = *options.target;
  auto modules = closure(options);
  if (!modules) return std::unexpected(modules.error());
  std::set<Linked> linked;
  std::set<const Library*> covered;
  std::string all;
  for (const std::string& module : *modules) {
    const Library* library = library_of_module(target, module);
    if (library == nullptr) {
      return fail(fmt::format(
          "the program links the module {} whose licence is not known: add it to the list",
          module));
    }
    auto version = version_of(options, module);
    if (!version) return std::unexpected(version.error());
    linked.insert({library, *version});
    covered.insert(library);
    if (!options.versions.contains(module)) all += " " + module;
  }
  if (all.empty()) return linked;
  // A library on the link line that none of the modules owns is linked all the same (a module
  // may name another project's library in its own flags): it is listed through its own module.
  auto libs = pkg_config(options, "--libs-only-l" + all);
  if (!libs) return std::unexpected(libs.error());
  for (const std::string& flag : words(*libs)) {
    if (!flag.starts_with("-l")) continue;
    const std::string link = flag.substr(2);
    const Library* library = library_of_link(target, link);
    if (library == nullptr) {
      return fail(fmt::format(
          "the program links -l{} whose licence is not known: add it to the list", link));
    }
    if (library->listing == Listing::kSystem || covered.contains(library)) continue;
    auto version = version_of(options, std::string(library->modules.front()));
    if (!version) return std::unexpected(version.error());
    linked.insert({library, *version});
    covered.insert(library);
  }
  return linked;
}

// The licence text of a library, from the file given for one of its modules.
Result<std::string> licence_text(const Options& options, const Library& library) {
  for (const std::string_view module : library.modules) {
    const auto given = options.texts.find(std::string(module));
    if (given == options.texts.end()) continue;
    auto text = read_file(given->second);
    if (!text) return std::unexpected(text.error());
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
      return fail(fmt::format("{}, the licence text of {}, is empty", given->second.string(),
                              library.name));
    }
    return text;
  }
  return fail(
      fmt::format("no licence text is given for {}: name its file with --text", library.name));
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
  // A text given for a module the program does not link would be a slip of the build's table.
  for (const auto& [module, file] : options.texts) {
    if (std::ranges::none_of(*linked, [&](const Linked& l) {
          return std::ranges::find(l.library->modules, module) != l.library->modules.end();
        })) {
      return fail(
          fmt::format("a licence text is given for {}, which the program does not link", module));
    }
  }

  Json list = Json::object();
  list["about"] = fmt::format(
      "Written at build time by the launcher's licence generator for {}: the libraries the "
      "program links, its fonts and the game.",
      options.target->name);

  const Library* window = nullptr;
  for (const Linked& l : *linked) {
    if (l.library->name == options.target->window) window = l.library;
  }
  if (window == nullptr) {
    return fail(
        fmt::format("the program does not link {}, the window library", options.target->window));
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
    Json entry = {{"name", l.library->name},
                  {"license", l.library->license},
                  {"kind", "library"},
                  {"version", l.version}};
    if (options.with_texts) {
      auto text = licence_text(options, *l.library);
      if (!text) return std::unexpected(text.error());
      entry["text"] = *text;
    }
    all.push_back(std::move(entry));
  }
  return list;
}

// Whether `path` lies inside `folder` (both made plain first: a linker map writes "..").
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path plain = path.lexically_normal();
  const fs::path base = folder.lexically_normal();
  auto [b, p] = std::mismatch(base.begin(), base.end(), plain.begin(), plain.end());
  return b == base.end() || (std::next(b) == base.end() && b->empty());
}

// The archives a linker map says the link took members from: the lines of its first section,
// "Archive member included to satisfy reference by file (symbol)", that begin with
// "<archive>(<member>)" in the first column.
Result<std::string> linked_archives(const Options& options) {
  auto map = read_file(options.linked_in);
  if (!map) return std::unexpected(map.error());
  constexpr std::string_view kHeading = "Archive member included to satisfy reference by file";
  const std::size_t start = map->find(kHeading);
  if (start == std::string::npos) {
    return fail(
        fmt::format("{} is not a linker map with archive members", options.linked_in.string()));
  }
  std::map<std::string, std::string> archives;  // file name -> the list's name for it
  std::istringstream lines(map->substr(start + kHeading.size()));
  std::string line;
  std::getline(lines, line);  // the rest of the heading
  while (std::getline(lines, line)) {
    // The section ends where the next begins ("Discarded input sections", "Memory
    // Configuration"): a line in the first column that names no archive member.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const std::size_t open = line.find(".a(");
    if (open == std::string::npos) break;
    const fs::path archive = line.substr(0, open + 2);
    // The build's own archives: under its folder, or named relative to the folder the link ran
    // in (the linker writes outside libraries with the absolute paths it was given or found).
    if (archive.is_relative() || inside(archive, options.own)) continue;
    std::string link = archive.filename().string();
    if (!link.starts_with("lib")) {
      return fail(
          fmt::format("the program holds {}, an archive without a link name", archive.string()));
    }
    link = link.substr(3, link.size() - 5);
    if (link.ends_with(".dll")) link.resize(link.size() - 4);
    const Library* library = library_of_link(*options.target, link);
    if (library == nullptr) {
      return fail(fmt::format("the program holds {} whose licence is not known: add it to the list",
                              archive.string()));
    }
    if (library->listing == Listing::kSystem) continue;
    archives.emplace(archive.filename().string(), library->name);
  }
  if (archives.empty()) {
    return fail(
        fmt::format("{} names no archive but the program's own", options.linked_in.string()));
  }
  std::string out;
  for (const auto& [file, name] : archives) out += fmt::format("{}\t{}\n", file, name);
  return out;
}

Result<bool> run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return std::unexpected(options.error());
  if (!options->library_of.empty()) {
    const Library* library = library_of_link(*options->target, options->library_of);
    if (library == nullptr) return fail(fmt::format("-l{} is not known", options->library_of));
    std::printf("%.*s\n", static_cast<int>(library->name.size()), library->name.data());
    return true;
  }
  if (!options->linked_in.empty()) {
    auto archives = linked_archives(*options);
    if (!archives) return std::unexpected(archives.error());
    return write_if_changed(options->output, *archives);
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
