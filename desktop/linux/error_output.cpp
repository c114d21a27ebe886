// The error output on Linux: the standard error stream, unbuffered; see error_output.h.
#include "desktop/error_output.h"

#include <cstdio>
#include <string>

namespace desktop::error_output {

void write_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace desktop::error_output
