#!/usr/bin/env python3
"""Writes what the Windows installer and the program must agree on, from the brand file.

The installer finds a running launcher of its edition by two names made from the brand's
`app_id`: the single-instance guard's mutex, which it waits for, and the class of the
launcher's windows, which it asks to close. A third, the installers' own mutex, lets one
installer or uninstaller of the edition work at a time. All are made here, once, and written as
an NSIS include for the installer and as a C++ header for the program and the tests, so that
they cannot drift.
Both also carry the brand's name (the install folder's and the Start menu entry's name) and its
application id (the key of its entry in Windows' list of programs); the header, for the tests,
the data folder's name as well.

They also share one bound: the longest command line the installer reads whole (NSIS's longest
string, whose length makensis was built with and the build reads from it, less its end). The
launcher hands the installer a line with HANDOVER_OPTIONS, and the installer starts the copy of
itself that unpacks with the same program and folder and UNPACK_OPTIONS (installer.nsi,
UNPACK_LINE): that line is the longer one, and the launcher hands over no line whose unpacking
line the installer could not read.

And a second bound: the longest folder the installer takes, and the hand-over with it. The
list of programs and the Start menu entry start the program and the uninstaller by their paths,
which the system starts only up to LONGEST_PROGRAM_PATH characters: no file the installer places
(PLACED_FILES, which installer.nsi checks it names alike) may lie at a longer path.

  brand.py --brand brand.toml --nsh brand.nsh --header launcher_names.h --max-strlen 1024
"""
import argparse
import sys
import tomllib


def instance_mutex(app_id):
    # A session's own namespace: another user's launcher is another launcher.
    return "Local\\" + app_id + ".instance"


def window_class(app_id):
    return app_id + ".window"


def installer_mutex(app_id):
    # The same namespace as the launcher's: the install folder is the user's own.
    return "Local\\" + app_id + ".installer"


# The options between the program and the "/D=<folder>" that ends the line: the launcher's
# hand-over (the passive mode) and the unpacking copy's. An option added to the unpacking line
# goes here, so that the launcher's bound follows; one whose value is made at run time adds its
# longest length to UNPACK_LONGER.
HANDOVER_OPTIONS = "/P"
UNPACK_OPTIONS = "/S /UNPACK"
# The unpacking copy's option takes "=" and a fresh suffix of this many hexadecimal digits, made
# by the installer that starts it (its files are that installer's alone).
UNPACK_SUFFIX_DIGITS = 16
UNPACK_LONGER = len(UNPACK_OPTIONS) + 1 + UNPACK_SUFFIX_DIGITS - len(HANDOVER_OPTIONS)

# The longest path, in UTF-16 units, of a program the system starts: CreateProcessW takes the
# program's path up to MAX_PATH less its end (measured under Wine 8: 259 starts, 260 is refused
# with ERROR_INVALID_NAME, on a drive and on a share alike; Windows documents the same limit).
LONGEST_PROGRAM_PATH = 259
# What the installer places in the install folder. The loader is not started but loaded with
# the program: Wine loads it from any length, but a system that keeps the loader's path within
# MAX_PATH would leave the program unable to start, so it counts all the same.
PLACED_FILES = ("orteg.exe", "WebView2Loader.dll", "uninstall.exe")
# The longest install folder (as resolved, with no closing back slash): "<folder>\<file>" fits
# for every file placed.
LONGEST_FOLDER = LONGEST_PROGRAM_PATH - 1 - max(len(name) for name in PLACED_FILES)
# The package's name ("orteg-<16 digits>.exe") in a temporary folder of MAX_PATH (GetTempPathW's
# bound, its closing back slash included): a folder the installer takes leaves the hand-over's
# line room for them.
LONGEST_TEMP_FOLDER = 260
PACKAGE_NAME_LENGTH = len("orteg-") + 16 + len(".exe")


def nsis_string(text):
    # NSIS reads "$" as a variable and "$\" as an escape; a line end cannot stand in a define.
    if any(c in text for c in "\r\n\0"):
        raise ValueError("a line end in a brand value")
    return '"' + text.replace("$", "$$").replace('"', '$\\"') + '"'


def cpp_wide(text):
    out = []
    for c in text:
        if c in '\\"':
            out.append("\\" + c)
        elif 0x20 <= ord(c) < 0x7F:
            out.append(c)
        else:
            # \u and \U take a fixed count of digits, so a letter after one cannot join it.
            out.append("\\u%04x" % ord(c) if ord(c) <= 0xFFFF else "\\U%08x" % ord(c))
    return 'L"' + "".join(out) + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brand", required=True)
    parser.add_argument("--nsh", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--max-strlen", type=int, required=True)
    args = parser.parse_args()
    longest_line = args.max_strlen - 1
    longest_handover = longest_line - UNPACK_LONGER
    # '"<temp><package>" /P /D=<folder>'
    longest_taken_line = (2 + LONGEST_TEMP_FOLDER + PACKAGE_NAME_LENGTH + 1 + len(HANDOVER_OPTIONS) +
                          1 + len("/D=") + LONGEST_FOLDER)
    if longest_taken_line > longest_handover:
        print("brand.py: a folder of %d characters makes a hand-over's line longer than the "
              "installer reads (%d)" % (LONGEST_FOLDER, longest_handover), file=sys.stderr)
        return 1
    with open(args.brand, "rb") as f:
        brand = tomllib.load(f)
    name, app_id, folder = brand.get("name"), brand.get("app_id"), brand.get("folder")
    if not all(isinstance(v, str) and v for v in (name, app_id, folder)):
        print("brand.py: the brand file names no `name`, `app_id` or `folder`", file=sys.stderr)
        return 1
    # A folder and a file are named after the brand: nothing that leaves the folder.
    if any(c in name for c in '\\/:*?"<>|') or name.strip(" .") != name:
        print("brand.py: the brand's `name` cannot name a folder", file=sys.stderr)
        return 1

    # The include is read as UTF-8 (its byte-order mark says so).
    with open(args.nsh, "w", encoding="utf-8-sig", newline="\n") as f:
        f.write("; Made by packaging/windows/brand.py from the brand file; do not edit.\n")
        f.write("!define BRAND_NAME %s\n" % nsis_string(name))
        f.write("!define APP_ID %s\n" % nsis_string(app_id))
        f.write("!define INSTANCE_MUTEX %s\n" % nsis_string(instance_mutex(app_id)))
        f.write("!define WINDOW_CLASS %s\n" % nsis_string(window_class(app_id)))
        f.write("!define INSTALLER_MUTEX %s\n" % nsis_string(installer_mutex(app_id)))
        f.write("!define MAX_STRLEN %d\n" % args.max_strlen)
        f.write("!define UNPACK_OPTIONS %s\n" % nsis_string(UNPACK_OPTIONS))
        f.write("!define UNPACK_SUFFIX_DIGITS %d\n" % UNPACK_SUFFIX_DIGITS)
        f.write("!define LONGEST_FOLDER %d\n" % LONGEST_FOLDER)
        f.write("!define PLACED_FILES %s\n" % nsis_string(" ".join(PLACED_FILES)))
    with open(args.header, "w", encoding="utf-8", newline="\n") as f:
        f.write(
            "// Made by packaging/windows/brand.py from the brand file; do not edit.\n"
            "// The names by which the installer finds a running launcher of this edition.\n"
            "#pragma once\n\n"
            "#include <cstddef>\n\n"
            "namespace desktop::launcher_names {\n\n"
            "// The single-instance guard's mutex, which the installer waits for.\n"
            "inline constexpr const wchar_t* kInstanceMutex = %s;\n"
            "// The class of the launcher's windows, which the installer asks to close.\n"
            "inline constexpr const wchar_t* kWindowClass = %s;\n"
            "// The mutex an installer or uninstaller of this edition holds while it works.\n"
            "inline constexpr const wchar_t* kInstallerMutex = %s;\n"
            "// The brand's name (the install folder's and the Start menu entry's), its\n"
            "// application id (the key of the entry in the list of programs) and its data\n"
            "// folder's name, which the installer leaves alone.\n"
            "inline constexpr const wchar_t* kBrandName = %s;\n"
            "inline constexpr const wchar_t* kAppId = %s;\n"
            "inline constexpr const wchar_t* kDataFolder = %s;\n"
            "// The options of the launcher's hand-over to the installer (its passive mode), and\n"
            "// the longest line, in UTF-16 units, that it hands over: the installer reads its\n"
            "// line whole only up to %d, and the line of the copy of itself that unpacks is\n"
            "// %d longer.\n"
            "inline constexpr const wchar_t* kHandOverOptions = %s;\n"
            "inline constexpr std::size_t kLongestHandOverLine = %d;\n"
            "// The longest install folder, in UTF-16 units once resolved, that the installer takes:\n"
            "// each file it places (the longest name, %s) lies at a path of %d at most,\n"
            "// the longest the system starts a program by.\n"
            "inline constexpr std::size_t kLongestFolder = %d;\n\n"
            "}  // namespace desktop::launcher_names\n"
            % (cpp_wide(instance_mutex(app_id)), cpp_wide(window_class(app_id)),
               cpp_wide(installer_mutex(app_id)), cpp_wide(name),
               cpp_wide(app_id), cpp_wide(folder), longest_line, UNPACK_LONGER,
               cpp_wide(HANDOVER_OPTIONS), longest_handover,
               max(PLACED_FILES, key=len), LONGEST_PROGRAM_PATH, LONGEST_FOLDER))
    return 0


if __name__ == "__main__":
    sys.exit(main())
