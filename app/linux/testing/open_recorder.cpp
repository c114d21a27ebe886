// A desktop handler for the opening tests: writes its arguments, each followed by a NUL byte, to
// the file that ORTEG_OPEN_RECORD names (whole, by a rename), then ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("ORTEG_OPEN_RECORD");
  if (record == nullptr) return 2;
  const std::string part = std::string(record) + ".part";
  std::FILE* file = std::fopen(part.c_str(), "wb");
  if (file == nullptr) return 2;
  for (int i = 1; i < argc; ++i) {
    std::fputs(argv[i], file);
    std::fputc('\0', file);
  }
  if (std::fclose(file) != 0) return 2;
  return std::rename(part.c_str(), record) == 0 ? 0 : 2;
}
