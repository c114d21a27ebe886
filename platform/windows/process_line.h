// The command line of a Windows process: how an argument vector is written into the one text
// CreateProcessW takes, and read back from it, by the rules the C runtimes and
// CommandLineToArgvW read it by.
//
// Contract:
//   - The program's name (the first argument) is read up to the first blank outside quotation
//     marks, which only toggle: it is quoted whole and may hold no quotation mark.
//   - Every later argument comes back exactly: blanks and empty arguments are quoted, and
//     backslashes are doubled only where they stand before a quotation mark (a quoted or a
//     closing one), which a backslash of its own escapes.
//   - Reading, a doubled quotation mark inside quotation marks is one literal mark.
// The texts are UTF-8; the conversion to the system's UTF-16 happens around these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// One argument after the program's name, quoted where it must be.
[[nodiscard]] std::string quote_argument(std::string_view arg);
// The whole command line of `args`, the program's name first.
[[nodiscard]] std::string command_line(const std::vector<std::string>& args);
// The arguments of a command line, the program's name first.
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view line);

}  // namespace platform::process
