#!/usr/bin/python3
"""install_test.py -- `cmake --install` into a scratch prefix: the tree it makes, the programs'
versions, manual pages that render without warnings and cover what the programs offer, the
copyright file and changelog, the icon but no menu entry, and a source tree left untouched."""

import argparse
import gzip
import os
import re
import struct
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written beside the sources
from ship_common import check, man_text, run, run_path

EXPECTED = {
    "bin/kestrun", "bin/kestrun-cli", "bin/kestrun-publish",
    "share/man/man1/kestrun.1.gz", "share/man/man1/kestrun-cli.1.gz", "share/man/man1/kestrun-publish.1.gz",
    "share/doc/kestrun/README.md", "share/doc/kestrun/Kestrun.ini",
    "share/doc/kestrun/copyright", "share/doc/kestrun/changelog.gz",
} | {"share/icons/hicolor/%dx%d/apps/kestrun.png" % (s, s) for s in (32, 48, 64, 128, 256)}


def files_below(root):
    found = set()
    for dirpath, _, names in os.walk(root):
        for n in names:
            found.add(os.path.relpath(os.path.join(dirpath, n), root))
    return found


def options_in_help(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", path + " is no PNG file")
    return struct.unpack(">II", head[16:24])


def changed_since(root, marker, skip):
    """Files below root modified after marker, leaving out the folders in skip."""
    since = os.stat(marker).st_mtime_ns
    changed = []
    for dirpath, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(dirpath, d) not in skip and d != ".git"]
        for n in names + dirs:
            p = os.path.join(dirpath, n)
            if os.lstat(p).st_mtime_ns > since:
                changed.append(p)
    return changed


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--build-dir", required=True)
    a.add_argument("--source-dir", required=True)
    a.add_argument("--version", required=True)
    args = a.parse_args()
    build, source = os.path.realpath(args.build_dir), os.path.realpath(args.source_dir)

    with tempfile.TemporaryDirectory() as tmp:
        marker = os.path.join(tmp, "marker")
        open(marker, "w").close()
        prefix = os.path.join(tmp, "prefix")
        run(["cmake", "--install", build, "--prefix", prefix])

        found = files_below(prefix)
        check(found == EXPECTED, "installed tree differs:\n  missing %s\n  unexpected %s" %
              (sorted(EXPECTED - found), sorted(found - EXPECTED)))

        # The programs: runnable, with the build's version, and no run path into the build folder.
        for name in ("kestrun", "kestrun-cli", "kestrun-publish"):
            program = os.path.join(prefix, "bin", name)
            check(os.access(program, os.X_OK), program + " is not executable")
            check(build not in run_path(program), "%s keeps the run path %s" % (name, run_path(program)))
        for name in ("kestrun-cli", "kestrun-publish"):
            out = run([os.path.join(prefix, "bin", name), "--version"]).stdout
            check(out == "%s %s\n" % (name, args.version), "%s --version printed %r" % (name, out))

        # Manual pages: no warnings, the version, and every command, option, key and variable.
        cli = os.path.join(prefix, "bin", "kestrun-cli")
        cli_help = run([cli, "--help"]).stdout
        commands = re.findall(r"^  ([a-z-]+)  ", cli_help.split("Commands:")[1].split("\n\n")[0], re.M)
        check(len(commands) >= 5, "no commands found in kestrun-cli --help:\n" + cli_help)
        cli_words = options_in_help(cli_help) | set(commands)
        for c in commands:
            cli_words |= options_in_help(run([cli, c, "--help"]).stdout)
        publish_help = run([os.path.join(prefix, "bin", "kestrun-publish"), "--help"]).stdout
        ini = open(os.path.join(source, "packaging", "Kestrun.ini"), encoding="utf-8").read()
        keys = set(re.findall(r"^;?([A-Za-z0-9]+)=", ini, re.M))
        check(len(keys) == 16, "the sample Kestrun.ini names %d keys, not 16: %s" % (len(keys), sorted(keys)))
        covers = {
            "kestrun": keys | {"KESTRUN_CHECK_HOST", "XDG_RUNTIME_DIR", "DISPLAY", "Kestrun.ini", "Update.inf",
                               "Beenden", "Download", "EXIT STATUS"},
            "kestrun-cli": cli_words | {"KESTRUN_CHECK_HOST", "UpdateURL", "LastUpdateTest", "EXIT STATUS"},
            "kestrun-publish": options_in_help(publish_help) | {"KESTRUN_FTP_PASSWORD", "update.md5",
                                                                "EXIT STATUS"},
        }
        for page, words in covers.items():
            text, warnings = man_text(os.path.join(prefix, "share/man/man1", page + ".1.gz"))
            check(warnings == "", "man warns about %s:\n%s" % (page, warnings))
            check("Kestrun " + args.version in text, "%s.1 does not name version %s" % (page, args.version))
            check("@" not in text, "%s.1 holds an unreplaced placeholder" % page)
            missing = sorted(w for w in words if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(w), text))
            check(not missing, "%s.1 does not mention %s" % (page, missing))

        # No menu entry (the tree above has none): a kestrun in the prefix's bin folder finds no
        # "Kestrun.ini". The icon stays for the client program's own entry.
        for size in (32, 48, 64, 128, 256):
            png = os.path.join(prefix, "share/icons/hicolor/%dx%d/apps/kestrun.png" % (size, size))
            check(png_size(png) == (size, size), "%s is %s, not %d x %d" % (png, png_size(png), size, size))
        # The changelog's newest entry is this version; the copyright file is machine-readable.
        with gzip.open(os.path.join(prefix, "share/doc/kestrun/changelog.gz"), "rt", encoding="utf-8") as f:
            first = f.readline()
        check(first.startswith("kestrun (%s) " % args.version), "the changelog begins %r" % first)
        copyright = open(os.path.join(prefix, "share/doc/kestrun/copyright"), encoding="utf-8").read()
        check(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
              and "\nFiles: *\n" in copyright, "the copyright file is not in Debian's format:\n" + copyright)

        # The install wrote below its prefix only (and its manifest into the build folder).
        changed = changed_since(source, marker, {build})
        check(not changed, "the install wrote into the source tree: %s" % changed)
    print("install tree, versions, manual pages, changelog and copyright are as expected")


if __name__ == "__main__":
    main()
