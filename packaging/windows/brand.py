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
            "inline constexpr std::size_t kLongestHandOverLine = %d;\n\n"
            "}  // namespace desktop::launcher_names\n"
            % (cpp_wide(instance_mutex(app_id)), cpp_wide(window_class(app_id)),
               cpp_wide(installer_mutex(app_id)), cpp_wide(name),
               cpp_wide(app_id), cpp_wide(folder), longest_line, UNPACK_LONGER,
               cpp_wide(HANDOVER_OPTIONS), longest_handover))
    return 0


if __name__ == "__main__":
    sys.exit(main())
