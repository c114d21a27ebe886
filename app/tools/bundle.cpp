// bundle: the build-time generator of the page's file table.
//
//   bundle --output <source.cpp> --function <name> [--brand <brand.toml> --version <x.y.z>]
//          <folder>...
//
// Every regular file under each folder becomes one entry keyed by "/" and its path inside that
// folder, Brotli-compressed at the highest quality; the entries are sorted by key. The source
// defines `std::span<const app::page::PageFile> app::generated::<name>()`, and with --brand and
// --version also `app::generated::build_facts()` (the build's version and the edition's
// identity, which the window context carries). A file whose key is not a plain path, whose
// extension has no content type, or whose key two folders share stops the build: the page
// must never be served a file by surprise. So does a brand that the program would refuse at
// start: it is loaded by the same function as setup's (`app::load_brand`: reading, the fields'
// rules, the build keys), and the build ends with the program's own message, not an edition
// that installs and then cannot start. The output is rewritten only when its text changes.
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/brand.h"
#include "app/page.h"
#include "app/tools/tool_files.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path output;
  std::string function;
  std::optional<fs::path> brand;
  std::string version;
  std::vector<fs::path> folders;
};

struct Entry {
  std::string key;
  std::string compressed;
  std::size_t size = 0;
};

using app::tools::fail;
using app::tools::read_file;
using app::tools::Result;
using app::tools::write_if_changed;

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--output" && has_value) {
      options.output = argv[++i];
    } else if (arg == "--function" && has_value) {
      options.function = argv[++i];
    } else if (arg == "--brand" && has_value) {
      options.brand = argv[++i];
    } else if (arg == "--version" && has_value) {
      options.version = argv[++i];
    } else if (arg.starts_with("--")) {
      return fail(fmt::format("unknown option {}", arg));
    } else {
      options.folders.emplace_back(arg);
    }
  }
  if (options.output.empty() || options.function.empty()) {
    return fail(
        "usage: bundle --output FILE --function NAME [--brand FILE --version X.Y.Z] "
        "FOLDER...");
  }
  if (options.brand.has_value() == options.version.empty()) {
    return fail("--brand and --version go together");
  }
  return options;
}

Result<std::string> compress(const std::string& bytes, std::string_view key) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) return fail(fmt::format("{} is too large to compress", key));
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail(fmt::format("cannot compress {}", key));
  }
  out.resize(size);
  return out;
}

Result<std::vector<Entry>> gather(const std::vector<fs::path>& folders) {
  std::vector<Entry> entries;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      return fail(fmt::format("{} is not a folder", folder.string()));
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      // Formatted: GCC 12 warns falsely (-Wrestrict) of "/" + string at -O2.
      const std::string key =
          fmt::format("/{}", fs::relative(it->path(), folder, ec).generic_string());
      if (!it->is_regular_file(ec)) return fail(fmt::format("{} is not a regular file", key));
      if (!app::page::is_valid_key(key)) {
        return fail(fmt::format("{}: a page file's path holds only a-z, A-Z, 0-9, \"._-/\"", key));
      }
      if (app::page::content_type(key).empty()) {
        return fail(fmt::format("{}: no content type for this extension", key));
      }
      auto bytes = read_file(it->path());
      if (!bytes) return std::unexpected(bytes.error());
      auto compressed = compress(*bytes, key);
      if (!compressed) return std::unexpected(compressed.error());
      Entry entry{key, std::move(*compressed), bytes->size()};
      // The table is only written when every entry comes back as it went in.
      const auto back = app::page::decompress({entry.key, entry.compressed, entry.size});
      if (!back || *back != *bytes) return fail(fmt::format("{} does not round-trip", key));
      entries.push_back(std::move(entry));
    }
    if (ec) return fail(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  const auto twice =
      std::adjacent_find(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key == b.key; });
  if (twice != entries.end()) return fail(fmt::format("{} is in two folders", twice->key));
  return entries;
}

// A C++ string literal of any bytes: printable ASCII as it is, everything else as a three-digit
// octal escape (which no following character can extend), in lines of moderate length.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (const char c : bytes) {
    if (line >= 96) {
      out += "\"\n    \"";
      line = 0;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
      ++line;
    } else {
      out += fmt::format("\\{:03o}", u);
      line += 4;
    }
  }
  return out + "\"";
}

std::string source(const Options& options, const std::vector<Entry>& entries,
                   const proto::Brand* brand) {
  std::string out =
      "// Generated at build time by app/tools/bundle; do not edit.\n"
      "#include <span>\n#include <string_view>\n\n#include \"app/generated.h\"\n"
      "#include \"app/page.h\"\n\nnamespace app::generated {\n";
  if (!entries.empty()) {
    out += "namespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out += fmt::format("// {}\nconstexpr char kFile{}[] =\n    {};\n", entries[i].key, i,
                         literal(entries[i].compressed));
    }
    out += "\nconstexpr page::PageFile kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out += fmt::format("    {{{}, {{kFile{}, sizeof(kFile{}) - 1}}, {}}},\n",
                         literal(entries[i].key), i, i, entries[i].size);
    }
    out += "};\n\n}  // namespace\n\n";
    out += fmt::format("std::span<const page::PageFile> {}() {{ return kFiles; }}\n",
                       options.function);
  } else {
    out += fmt::format("\nstd::span<const page::PageFile> {}() {{ return {{}}; }}\n",
                       options.function);
  }
  if (brand != nullptr) {
    out += fmt::format("\nBuildFacts build_facts() {{\n  return {{{}, {}, {}, {}}};\n}}\n",
                       literal(options.version), literal(brand->name), literal(brand->app_id),
                       literal(brand->update_key));
  }
  out += "\n}  // namespace app::generated\n";
  return out;
}

Result<bool> run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return std::unexpected(options.error());
  std::optional<proto::Brand> brand;
  if (options->brand) {
    auto text = read_file(*options->brand);
    if (!text) return std::unexpected(text.error());
    auto loaded = app::load_brand(*text);
    if (!loaded) {
      return fail(
          fmt::format("the brand {} is refused, as the program would refuse it at start:\n{}",
                      options->brand->string(), loaded.error().text));
    }
    brand = std::move(loaded->brand);
  }
  auto entries = gather(options->folders);
  if (!entries) return std::unexpected(entries.error());
  return write_if_changed(options->output, source(*options, *entries, brand ? &*brand : nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  const auto done = run(argc, argv);
  if (!done) {
    std::fprintf(stderr, "bundle: %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
