#!/usr/bin/env python3
"""Checks that the launcher's version is written in one place: `project(orteg VERSION x.y.z)` in
CMakeLists.txt, from which the build makes everything else (cmake/OrtegVersion.cmake).

A second copy of the number in a product file (a source, a header, the page, the installer's
script, a CMake file) is what made a release raised in one place refuse to start: the window
context said one version and the core another. Tests, their helpers and fixtures may name any
version as data and are not read; nor is the README, nor comments, whose example versions may
meet the number a release raises it to.

Prints one line per copy found and exits 1 when there is any; prints the version and the count
of files read and exits 0 otherwise. Usage: one_version.py [ROOT]
"""
import pathlib
import re
import sys

# The launcher's layers and what builds, packs or stands in for its network. (The protocol's
# layer speaks of versions in general, any launcher's, and cannot know this one's.)
PRODUCT = ("platform", "desktop", "core", "game", "front", "app", "packaging", "devnet", "cmake",
           "scripts")
SUFFIXES = {".h", ".cpp", ".c", ".js", ".mjs", ".html", ".css", ".json", ".nsi", ".nsh", ".py",
            ".cmake", ".txt", ".toml", ".rc", ".manifest", ".xml", ".in", ""}
# Folders of tests, their helpers, fixtures and generated pages, at any depth.
NOT_PRODUCT_FOLDERS = {"testing", "testdata", "page_test", "fuzz", "node_modules", "build"}
NOT_PRODUCT_NAME = re.compile(r"(_test\.[a-z]+|\.test\.mjs)$")


# Comment markers by kind of file: a line that begins with one is a comment, and so is what
# follows one after white space.
C_LIKE = ("//", "/*", "*")
HASH = ("#",)
COMMENTS = {".h": C_LIKE, ".cpp": C_LIKE, ".c": C_LIKE, ".js": C_LIKE, ".mjs": C_LIKE,
            ".css": C_LIKE, ".cmake": HASH, ".txt": HASH, ".py": HASH, ".toml": HASH, "": HASH,
            ".in": HASH, ".nsi": (";", "#"), ".nsh": (";", "#"), ".rc": ("//",),
            ".html": ("<!--",), ".xml": ("<!--",), ".manifest": ("<!--",)}


def code_of(line: str, markers) -> str:
    """The line without its comment."""
    stripped = line.lstrip()
    if any(stripped.startswith(marker) for marker in markers):
        return ""
    for marker in markers:
        at = line.find(" " + marker + " ")
        if at >= 0:
            line = line[:at]
    return line


def project_version(root: pathlib.Path) -> str:
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(orteg VERSION ([0-9.]+)[ )]", text, re.MULTILINE)
    if not found:
        sys.exit("CMakeLists.txt: no project(orteg VERSION x.y.z)")
    return found.group(1)


def product_files(root: pathlib.Path):
    for top in PRODUCT:
        for path in sorted((root / top).rglob("*")):
            relative = path.relative_to(root)
            if any(part in NOT_PRODUCT_FOLDERS for part in relative.parts[:-1]):
                continue
            if not path.is_file() or path.is_symlink() or path.suffix not in SUFFIXES:
                continue
            if NOT_PRODUCT_NAME.search(path.name):
                continue
            yield path


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    version = project_version(root)
    # The number as a whole: not a piece of a longer one ("10.3.2", "0.3.21").
    copy = re.compile(r"(?<![0-9.])" + re.escape(version) + r"(?![0-9]|\.[0-9])")
    # The same number written as the three fields of a version record, {0, 3, 2}.
    fields = re.compile(r"\{\s*" + r"\s*,\s*".join(version.split(".")) + r"\s*\}")
    copies = 0
    files = 0
    for path in product_files(root):
        try:
            text = path.read_text(encoding="utf-8")
        except UnicodeDecodeError:
            continue
        files += 1
        markers = COMMENTS.get(path.suffix, ())
        for number, line in enumerate(text.splitlines(), 1):
            code = code_of(line, markers)
            if copy.search(code) or fields.search(code):
                copies += 1
                print(f"{path.relative_to(root)}:{number}: the version {version} written again; "
                      f"take it from project(orteg VERSION …) instead: {line.strip()}")
    if copies:
        return 1
    print(f"the version {version} is written once, in CMakeLists.txt; {files} product files read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
