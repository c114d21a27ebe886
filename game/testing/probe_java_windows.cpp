// probe_java: a stand-in for a build's Java that answers the launcher's Java probe on Windows,
// where the stand-in Java of the Linux tests (devnet_java, a Linux program) cannot run. The
// launch tests place it where a build's Java stands; it lies beside the test program.
//
// Like devnet_java it reads the lines of a file "standin.args" in its own folder first, one
// argument per line, as if they stood before its command line's own (the probe passes nothing
// but "-version"); a property given later wins. Of devnet_java's properties it takes those the
// probe meets, on the same terms:
//   standin.version=<text>   the version it prints; "1.x…" in the old form
//                            (java version "1.8.0_392"), else the new one
//                            (openjdk version "17.0.9"); default 17.0.9
//   standin.chatter=<n>      n bytes of filler lines on standard error before anything else
//   standin.trailer=<n>      n bytes of filler lines on standard error at the end
//   standin.hang=true        never ends by itself
//   standin.exit=<n>         ends with exit code n (default 0)
// Output goes out byte for byte, with no translation of line breaks.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "-Dstandin.";

std::string narrow(std::wstring_view text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// Takes "-Dstandin.<name>=<value>" into `properties`; any other argument is a JVM's to ignore.
void take(std::string_view arg, std::map<std::string, std::string>& properties) {
  if (!arg.starts_with(kPrefix)) return;
  arg.remove_prefix(kPrefix.size());
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos) return;
  properties[std::string(arg.substr(0, equals))] = std::string(arg.substr(equals + 1));
}

std::size_t number(const std::map<std::string, std::string>& properties, const char* name) {
  const auto found = properties.find(name);
  return found == properties.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

void put(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); }

// `size` bytes of whole filler lines (the last one cut to fit).
void filler(std::size_t size) {
  const std::string line(63, 'x');
  for (std::size_t written = 0; written < size;) {
    std::string piece = line + "\n";
    if (piece.size() > size - written) piece.resize(size - written);
    put(piece);
    written += piece.size();
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stderr), _O_BINARY);
  std::map<std::string, std::string> properties;
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::ifstream file(std::filesystem::path(std::wstring(self, length)).parent_path() /
                     L"standin.args");
  for (std::string line; std::getline(file, line);) take(line, properties);
  for (int i = 1; i < argc; ++i) take(narrow(argv[i]), properties);

  filler(number(properties, "chatter"));
  const std::string version =
      properties.contains("version") ? properties["version"] : std::string("17.0.9");
  put(version.starts_with("1.") ? "java version \"" + version + "\"\n"
                                : "openjdk version \"" + version + "\" 2023-10-17\n");
  filler(number(properties, "trailer"));
  std::fflush(stderr);
  if (properties["hang"] == "true") ::Sleep(INFINITE);
  return static_cast<int>(number(properties, "exit"));
}
