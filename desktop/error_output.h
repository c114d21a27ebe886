// The program's error output, where the shell writes the lines that nothing else shows (a start
// that failed, a link that did not open).
//
// Contract:
//   - A line is written whole, with its line end, in one write: lines of several threads never
//     interleave.
//   - The reader sees the line's own characters whatever the text is. On Linux the bytes go as
//     they are (UTF-8). On Windows a console gets the text as UTF-16, which shows the same
//     whatever the console's code page (cmd.exe's is an OEM one, 866 or 437, in which UTF-8 bytes
//     read as other letters); anything else (a file, a pipe) gets UTF-8 bytes, the program's own
//     code page, with the system's line end.
//   - A failure is ignored: there is nowhere left to tell it.
#pragma once

#include <string_view>

namespace desktop::error_output {

void write_line(std::string_view line);

}  // namespace desktop::error_output
