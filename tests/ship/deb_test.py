#!/usr/bin/python3
"""deb_test.py -- the Debian package: built by CPack from the built programs, its name, fields,
contents and dependencies (every linked library's package, as dpkg-shlibdeps found it, and the
certificate store), then installed with dpkg, its kestrun-publish run from /usr/bin, a client
folder set up from it as the README says, and removed again (root only)."""

import argparse
import fcntl
import os
import re
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
from ship_common import check, needed_libraries, run, skip


def package_of_library(soname):
    """The installed package that provides soname, as the dynamic linker finds it."""
    for line in run(["ldconfig", "-p"]).stdout.splitlines():
        parts = line.split()
        if parts and parts[0] == soname and "x86-64" in line:
            path = os.path.realpath(parts[-1])
            for candidate in (path, re.sub(r"^/usr", "", path)):
                r = run(["dpkg-query", "-S", candidate], check=False)
                if r.returncode == 0:
                    return r.stdout.split(":")[0]
    raise AssertionError("no installed package provides " + soname)


def dpkg(*args):
    """dpkg, waiting while another package tool holds the lock."""
    deadline = time.monotonic() + 300
    while True:
        r = run(["dpkg", *args], check=False)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(2)


def status(package):
    r = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package], check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--build-dir", required=True)
    a.add_argument("--version", required=True)
    args = a.parse_args()
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()

    with tempfile.TemporaryDirectory() as tmp:
        run(["cpack", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"), "-B", tmp])
        debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
        name = "kestrun_%s_%s.deb" % (args.version, arch)
        check(debs == [name], "cpack made %s, not %s" % (debs, name))
        deb = os.path.join(tmp, name)

        fields = dict(line.split(": ", 1) for line in
                      run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends", "Maintainer"])
                      .stdout.splitlines())
        check(fields.get("Package") == "kestrun" and fields.get("Version") == args.version and
              fields.get("Architecture") == arch, "package fields: %r" % fields)
        depends = {d.strip().split()[0] for d in fields.get("Depends", "").split(",") if d.strip()}

        listing = run(["dpkg-deb", "-c", deb]).stdout
        paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        for p in ("/usr/bin/kestrun", "/usr/bin/kestrun-cli", "/usr/bin/kestrun-publish",
                  "/usr/share/man/man1/kestrun.1.gz", "/usr/share/man/man1/kestrun-cli.1.gz",
                  "/usr/share/man/man1/kestrun-publish.1.gz", "/usr/share/doc/kestrun/README.md",
                  "/usr/share/doc/kestrun/Kestrun.ini", "/usr/share/doc/kestrun/copyright",
                  "/usr/share/doc/kestrun/changelog.gz", "/usr/share/icons/hicolor/256x256/apps/kestrun.png"):
            check(p in paths, "%s is not in the package:\n%s" % (p, listing))
        # No menu entry: kestrun in /usr/bin would find no "Kestrun.ini" and only show its error box.
        check(not any(p.startswith("/usr/share/applications") for p in paths),
              "the package holds a menu entry:\n" + listing)
        check(not any(p.startswith(("/usr/lib", "/usr/include", "/etc")) for p in paths),
              "the package holds files outside its install rules:\n" + listing)

        # Every library a packaged program links is declared, through the package that holds it.
        root = os.path.join(tmp, "root")
        run(["dpkg-deb", "-x", deb, root])
        for program in ("kestrun", "kestrun-cli", "kestrun-publish"):
            for soname in needed_libraries(os.path.join(root, "usr/bin", program)):
                pkg = package_of_library(soname)
                check(pkg in depends, "%s links %s from %s, which Depends lacks: %s" %
                      (program, soname, pkg, fields.get("Depends")))
        for pkg in ("libcurl4", "libzip4", "libssl3", "libqt6widgets6", "ca-certificates"):
            check(pkg in depends, "Depends lacks %s: %s" % (pkg, fields.get("Depends")))

        if os.geteuid() != 0:
            skip("package checked; installing it needs root")
        # One package test at a time on this machine, and never over an installation of its own.
        with open("/run/lock/kestrun-package-test.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if status("kestrun").startswith("i"):
                skip("package checked; kestrun is installed on this machine already, so it is left alone")
            r = dpkg("-i", deb)
            check(r.returncode == 0, "dpkg -i failed:\n" + r.stdout + r.stderr)
            try:
                out = run(["/usr/bin/kestrun-publish", "--version"]).stdout
                check(out == "kestrun-publish %s\n" % args.version, "installed kestrun-publish says %r" % out)
                page = run(["man", "-w", "kestrun-publish"]).stdout.strip()
                check(page == "/usr/share/man/man1/kestrun-publish.1.gz", "man finds %r" % page)
                # A client folder as the README sets one up: copies of the programs beside a copy
                # of the sample configuration, which they read from there.
                client = os.path.join(tmp, "Orvelin")
                os.makedirs(client)
                for f in ("/usr/bin/kestrun", "/usr/bin/kestrun-cli", "/usr/share/doc/kestrun/Kestrun.ini"):
                    shutil.copy2(f, client)
                out = run([os.path.join(client, "kestrun-cli"), "config"]).stdout
                check("UpdateUrlPart=IhrProgramm\n" in out, "the client folder's kestrun-cli config says:\n" + out)
            finally:
                r = dpkg("-r", "kestrun")
            check(r.returncode == 0, "dpkg -r failed:\n" + r.stdout + r.stderr)
            check(not status("kestrun").startswith(("i", "r")) and not os.path.exists("/usr/bin/kestrun-publish"),
                  "kestrun is not gone after dpkg -r: %r" % status("kestrun"))
    print("package built, inspected, installed, run and removed")


if __name__ == "__main__":
    main()
