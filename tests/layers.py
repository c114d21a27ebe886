#!/usr/bin/env python3
"""Checks the layer rules of the tree: which product folder may include which.

Reads every `#include "…"` of the product sources (tests, testing helpers, fuzzers, benchmarks,
the stand-in network and the end-to-end runs are not product) and refuses an include that points
up or sideways:

  proto              includes proto only
  platform           includes proto at most
  desktop            includes platform and proto at most (it builds on the system facilities)
  core               never desktop, game, front, app or devnet
  game               never desktop, front, app or devnet
  front              never desktop, app or devnet
  any product file   never a testing/ folder, never devnet

Only the application includes desktop/: it is the one layer that links the desktop's toolkit.
Yet the application itself names no toolkit: no file of app/ (product, test or test helper)
includes a toolkit's header (GTK, GLib, WebKitGTK, X11, the Windows API) or a system's side of
the desktop (desktop/linux/, desktop/windows/), except the tests of one system's side, which lie
in app/linux/ (and app/windows/).

Prints one line per refused include and exits 1 when there is any; prints the count of files
read and exits 0 otherwise. Usage: layers.py [ROOT]
"""
import pathlib
import re
import sys

LAYERS = ("proto", "platform", "desktop", "core", "game", "front", "app")
NOT_PRODUCT = ("devnet", "bench", "tests")

# What each layer must not include, by the include's first folder.
REFUSED = {
    "proto": {"platform", "desktop", "core", "game", "front", "app", "devnet"},
    "platform": {"desktop", "core", "game", "front", "app", "devnet"},
    "desktop": {"core", "game", "front", "app", "devnet"},
    "core": {"desktop", "game", "front", "app", "devnet"},
    "game": {"desktop", "front", "app", "devnet"},
    "front": {"desktop", "app", "devnet"},
    "app": {"devnet"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)

# The headers of the desktops' toolkits, by their first folder or their name (lower case: the
# Windows API's names are matched whatever their case).
TOOLKIT_FOLDERS = {"gtk", "gdk", "gdk-pixbuf", "gio", "glib", "gobject", "webkit2", "jsc",
                   "libsoup", "x11", "wrl"}
TOOLKIT_FILES = {"glib.h", "glib-object.h", "glib-unix.h", "gio.h", "windows.h", "windowsx.h",
                 "shobjidl.h", "shobjidl_core.h", "shlobj.h", "shellapi.h", "dwmapi.h",
                 "objbase.h", "combaseapi.h", "knownfolders.h", "webview2.h", "commctrl.h"}
# Where the application's tests of one system's side lie.
APP_SYSTEM_SIDES = ("linux", "windows")


def toolkit_refusal(target: str) -> str | None:
    parts = pathlib.PurePosixPath(target.lower()).parts
    if not parts:
        return None
    if parts[0] == "desktop" and len(parts) > 2 and parts[1] in APP_SYSTEM_SIDES:
        return "an application file outside its system's tests includes a system's desktop side"
    if (len(parts) > 1 and parts[0] in TOOLKIT_FOLDERS) or parts[-1] in TOOLKIT_FILES:
        return "an application file outside its system's tests includes a toolkit header"
    return None


def app_files(root: pathlib.Path):
    """Every C++ file of app/ that must name no toolkit: all but app/linux/ and app/windows/."""
    base = root / "app"
    if not base.is_dir():
        return
    for path in sorted(base.rglob("*")):
        if not path.is_file() or path.is_symlink() or path.suffix not in (".h", ".cpp"):
            continue
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        if len(rel.parts) > 2 and rel.parts[1] in APP_SYSTEM_SIDES:
            continue
        yield path, rel


def is_product(rel: pathlib.PurePosixPath) -> bool:
    parts = rel.parts
    if not parts or parts[0] not in LAYERS:
        return False
    if set(parts[:-1]) & {"testing", "fuzz", "tools", "page_test", "testdata"}:
        return False
    name = parts[-1]
    return not name.endswith("_test.cpp") and name.endswith((".h", ".cpp"))


def refusal(layer: str, target: str) -> str | None:
    parts = pathlib.PurePosixPath(target).parts
    if len(parts) < 2:
        return None  # a file beside this one, or a library's own header
    if "testing" in parts[:-1]:
        return "a product file includes a test helper"
    if parts[0] == "devnet":
        return "a product file includes the stand-in network"
    if parts[0] in REFUSED.get(layer, ()):
        return f"{layer} may not include {parts[0]}"
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = []
    read = 0
    for layer in LAYERS:
        base = root / layer
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if not path.is_file() or path.is_symlink():
                continue
            rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
            if not is_product(rel):
                continue
            read += 1
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                why = refusal(layer, match.group(1))
                if why:
                    line = text.count("\n", 0, match.start()) + 1
                    found.append(f'{rel}:{line}: #include "{match.group(1)}": {why}')
    for path, rel in app_files(root):
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in ANY_INCLUDE.finditer(text):
            why = toolkit_refusal(match.group(1))
            if why:
                line = text.count("\n", 0, match.start()) + 1
                found.append(f'{rel}:{line}: #include "{match.group(1)}": {why}')
    for line in found:
        print(line)
    if found:
        print(f"layers: {len(found)} refused include(s) in {read} product files")
        return 1
    print(f"layers: {read} product files keep to their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
