#!/usr/bin/env python3
"""Configures builds with brands and editions, and checks what the configuration says.

The brand is judged when the build is configured, before anything compiles
(cmake/OrtegBrand.cmake), by the program's own rules; a release edition (a build that signs, or
that names a brand file of its own) refuses the development brand file and every key whose
secret lies in the repository. Each case configures the tiny tree tests/brand_configure, which
judges the brand as the launcher's configuration does and stops there; the last cases configure
the repository itself, which must stop at the same place, before it looks for a single library.
The judge is the one the calling build made (its brand-judge folder), so no case compiles.

Usage: brand_configure.py SOURCE_ROOT JUDGE_DIR [GENERATOR [CMAKE]]
"""
import base64
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

# A catalog key and an update key whose secrets were thrown away when they were made: an edition
# of its own trusts keys like these.
OWN_BUILD_KEY = "Z74kUpnOXdwC3awFKO2NFeUqMkynEspMgTmNOuFA6CM="
OWN_UPDATE_KEY = "QhYRUMS1Jgten6I6sP2hBCar8ZlwSSG/UQqVVfzeYI4="
# The stand-in network's development key, and the tests' key of test_seed(1).
DEVELOPMENT_KEY = "7+bJ3ZgOJsq0n9Myk98L09355r/BP6VRcl4N70FRhpY="
TEST_KEY_1 = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w="


def update_key(ed25519_base64):
    """The brand's update_key of a key: Base64 of minisign's public key text."""
    blob = b"Ed" + bytes(range(1, 9)) + base64.b64decode(ed25519_base64)
    text = b"untrusted comment: minisign public key 0807060504030201\n" + \
        base64.b64encode(blob) + b"\n"
    return base64.b64encode(text).decode()


def brand(**fields):
    values = {
        "name": "Ортег",
        "folder": "Orteg",
        "app_id": "net.orteg.launcher",
        "catalog_urls": ["https://dl.orteg.example/catalog.signed.json"],
        "update_urls": ["https://dl.orteg.example/launcher/latest.json"],
        "build_keys": [OWN_BUILD_KEY],
        "update_key": update_key(OWN_UPDATE_KEY),
        "telegram_bot": "orteg_bot",
        "rules_url": "https://orteg.example/rules/",
        "consent_url": "https://orteg.example/consent/",
        "privacy_url": "https://orteg.example/privacy/",
    }
    values.update(fields)
    lines = ["# A release edition's brand, made by the test."]
    for key, value in values.items():
        if isinstance(value, list):
            lines.append("%s = [%s]" % (key, ",".join('"%s"' % v for v in value)))
        else:
            lines.append('%s = "%s"' % (key, value))
    return "\n".join(lines) + "\n"


DEVELOPMENT = object()  # the repository's own brand.toml
SIGNED = "-DORTEG_SIGN_PKCS12={certificate}"
AS_DEVELOPMENT = "-DORTEG_DEVELOPMENT_EDITION=ON"
REFUSED_RELEASE = "This build makes a release edition"
RULES = "is refused, as the program would refuse it at start:"
DEV_FILE = "is the development edition's brand file"
HINT = "-DORTEG_DEVELOPMENT_EDITION=ON, which no release sets"

# (label, brand text or DEVELOPMENT, options, words said, words not said, passes)
CASES = [
    ("the development edition", DEVELOPMENT, [],
     ["judged: name=Ортег release=OFF"], [REFUSED_RELEASE], True),
    ("the development brand, signed", DEVELOPMENT, [SIGNED],
     [REFUSED_RELEASE, "it signs: ORTEG_SIGN_PKCS12 is set", "ORTEG_BRAND: {development} " + DEV_FILE,
      "build_keys: " + DEVELOPMENT_KEY + " is the stand-in network's development key",
      "devnet/catalog.cpp", 'app_id: "dev.orteg.launcher" is the development edition\'s',
      'folder: "OrtegDev" is the development edition\'s', HINT], [], False),
    ("the development brand, signed as the development edition", DEVELOPMENT,
     [SIGNED, AS_DEVELOPMENT], ["judged: name=Ортег release=OFF"], [REFUSED_RELEASE], True),
    ("a brand of its own, signed", brand(), [SIGNED],
     ["judged: name=Ортег release=ON", "A release edition of the brand {brand}"],
     [REFUSED_RELEASE], True),
    ("a brand of its own, not signed", brand(), [],
     ["judged: name=Ортег release=ON"], [REFUSED_RELEASE], True),
    ("a brand that keeps the development key, signed",
     brand(build_keys=[OWN_BUILD_KEY, DEVELOPMENT_KEY]), [SIGNED],
     [REFUSED_RELEASE, "build_keys: " + DEVELOPMENT_KEY + " is the stand-in network's development "
      "key, whose seed is in devnet/catalog.cpp: list the network's own catalog keys instead"],
     [DEV_FILE, OWN_BUILD_KEY, "app_id:", "folder:"], False),
    ("a brand that keeps the development key, not signed",
     brand(build_keys=[DEVELOPMENT_KEY]), [],
     [REFUSED_RELEASE, "it names a brand file of its own: ORTEG_BRAND is {brand}",
      "build_keys: " + DEVELOPMENT_KEY], ["it signs"], False),
    ("a brand with a test key", brand(build_keys=[TEST_KEY_1]), [SIGNED],
     [REFUSED_RELEASE, "build_keys: " + TEST_KEY_1 + " is a test key, made from a seed of 32 "
      "bytes 0x01"], [], False),
    ("an update key the development key makes", brand(update_key=update_key(DEVELOPMENT_KEY)),
     [SIGNED], [REFUSED_RELEASE, "update_key: its key " + DEVELOPMENT_KEY + " is the stand-in "
                "network's development key", "make the edition's own update key"],
     ["build_keys:"], False),
    ("the development edition's app_id and folder",
     brand(app_id="dev.orteg.launcher", folder="OrtegDev"), [SIGNED],
     [REFUSED_RELEASE, 'app_id: "dev.orteg.launcher"', 'folder: "OrtegDev"'], ["build_keys:"],
     False),
    ("a brand of its own with development keys, as the development edition",
     brand(build_keys=[DEVELOPMENT_KEY]), [SIGNED, AS_DEVELOPMENT],
     ["judged: name=Ортег release=OFF",
      "The development edition (ORTEG_DEVELOPMENT_EDITION), with the brand {brand}"],
     [REFUSED_RELEASE], True),
    # The program's own rules, in any edition, with the file's own name.
    ("an http update address", brand(update_urls=["http://dl.orteg.example/latest.json"]), [],
     ["The brand file {brand} " + RULES, "{brand}: brand field breaks the rules: update_urls"],
     [REFUSED_RELEASE, "\nbrand.toml:"], False),
    ("an empty name, not signed", brand(name=""), [],
     ["{brand}: brand field breaks the rules: name"], [], False),
    ("an empty name, signed", brand(name=""), [SIGNED],
     ["{brand}: brand field breaks the rules: name"], [REFUSED_RELEASE], False),
    ("an empty name, as the development edition", brand(name=""), [AS_DEVELOPMENT],
     ["{brand}: brand field breaks the rules: name"], [], False),
    ("a field the program does not know", "extra = 1\n" + brand(), [],
     ["{brand}: TOML parse error at line 1, column 1", "unknown field `extra`"], [], False),
    ("a build key that is no key", brand(build_keys=["7+bJ3ZgOJsq0n9Myk98L09355r/BP6VRcl4N70FRhpX="]),
     [SIGNED], ["{brand}: brand field breaks the rules: build_keys"], [REFUSED_RELEASE], False),
]

# The repository itself: stopped before it looks for a library (fmt is the first it finds).
REPOSITORY_CASES = [
    ("the repository, signed with the development brand", DEVELOPMENT, [SIGNED],
     [REFUSED_RELEASE, DEV_FILE, "build_keys: " + DEVELOPMENT_KEY]),
    ("the repository, with an http update address",
     brand(update_urls=["http://dl.orteg.example/latest.json"]), [],
     ["{brand}: brand field breaks the rules: update_urls"]),
]


def configure(cmake, source, build, judge_dir, generator, brand_file, options, certificate):
    command = [cmake, "-S", str(source), "-B", str(build), "-G", generator,
               "-DORTEG_BRAND=" + str(brand_file), "-DORTEG_BRAND_JUDGE_DIR=" + str(judge_dir)]
    command += [o.format(certificate=certificate) for o in options]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)
    # CMake folds a message's lines to its width: the words are looked for in one line.
    return done.returncode, re.sub(r"\n +", " ", done.stdout), done.stdout


def main():
    if len(sys.argv) not in (3, 4, 5):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    judge_dir = pathlib.Path(sys.argv[2])
    generator = sys.argv[3] if len(sys.argv) >= 4 else "Ninja"
    cmake = sys.argv[4] if len(sys.argv) == 5 else "cmake"
    development = root / "brand.toml"
    failed = 0
    temp = pathlib.Path(tempfile.mkdtemp(prefix="orteg-brand-configure-"))
    try:
        certificate = temp / "certificate.p12"
        certificate.write_bytes(b"not read before the brand is judged")

        def run(label, source, text, options, build):
            if text is DEVELOPMENT:
                brand_file = development
            else:
                brand_file = temp / (re.sub(r"\W+", "-", label) + ".toml")
                brand_file.write_text(text, encoding="utf-8")
            status, said, raw = configure(cmake, source, build, judge_dir, generator, brand_file,
                                          options, certificate)
            words = {"brand": brand_file, "development": development}
            return status, said, raw, words

        def check(label, ok, said, raw, what):
            nonlocal failed
            if not ok:
                failed += 1
                print("FAIL %s: %s; the configuration said:\n%s" % (label, what, raw))

        for label, text, options, says, not_says, passes in CASES:
            build = temp / "tiny"
            shutil.rmtree(build, ignore_errors=True)
            status, said, raw, words = run(label, root / "tests" / "brand_configure", text,
                                           options, build)
            check(label, (status == 0) == passes, said, raw,
                  "configured" if status == 0 else "refused")
            for word in says:
                word = word.format(**words)
                check(label, word in said or word in raw, said, raw, "does not say: " + word)
            for word in not_says:
                word = word.format(**words)
                check(label, word not in said and word not in raw, said, raw, "says: " + word)
            print("%s: %s" % ("configured" if status == 0 else "refused", label))

        for label, text, options, says in REPOSITORY_CASES:
            build = temp / "repository"
            shutil.rmtree(build, ignore_errors=True)
            status, said, raw, words = run(label, root, text, options, build)
            check(label, status != 0, said, raw, "configured")
            for word in says:
                word = word.format(**words)
                check(label, word in said, said, raw, "does not say: " + word)
            # Refused before the first library is looked for.
            check(label, "Found fmt" not in said and "Checking for module" not in said, said, raw,
                  "went on past the brand")
            print("%s: %s" % ("configured" if status == 0 else "refused", label))

        # The release steps never make a development edition.
        readme = (root / "README.md").read_text(encoding="utf-8")
        release = readme.split("## Making a release", 1)[1].split("\n## ", 1)[0]
        for line in release.splitlines():
            if line.startswith("    ") and "ORTEG_DEVELOPMENT_EDITION" in line:
                check("the README's release steps", False, "", line,
                      "a command sets ORTEG_DEVELOPMENT_EDITION")
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    total = len(CASES) + len(REPOSITORY_CASES)
    print("brand_configure: %d cases, %d faults" % (total, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
