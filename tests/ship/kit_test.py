#!/usr/bin/python3
"""kit_test.py -- the client kit: made by scripts/kit from the built programs, unpacked into a
client folder, and run where the machine's libcurl, libzip, OpenSSL and Qt 6 are hidden (a
private mount namespace with /dev/null bound over them; root only): kestrun-cli config, an update
over HTTPS, the self-update's version check, and kestrun's window on a private X server, started
through kestrun-start; and on a bare desktop, where libraries the kit leaves to the machine are
missing, kestrun-start names them and the packages to install. README.txt's apt-get line covers
every library the kit leaves to the machine; the manual pages it points to are in the kit."""

import argparse
import glob
import hashlib
import os
import re
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True  # nothing written beside the sources
from ship_common import Xvfb, check, man_text, needed_libraries, run, run_path, skip

# What the kit must bring, and what it must leave to the machine.
BUNDLED = ["libcurl.so.4", "libzip.so.4", "libssl.so.3", "libcrypto.so.3", "libQt6Core.so.6", "libQt6Gui.so.6",
           "libQt6Widgets.so.6", "libQt6XcbQpa.so.6", "libxkbcommon-x11.so.0", "libxcb-icccm.so.4"]
BASE = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libX11.so.6", "libxcb.so.1",
        "libxcb-xkb.so.1", "libGL.so.1", "libEGL.so.1", "libOpenGL.so.0", "libfontconfig.so.1",
        "libfreetype.so.6"]
# The system's copies that the namespace hides.
HIDDEN = ["libcurl*.so*", "libzip.so*", "libssl.so*", "libcrypto.so*", "libQt6*.so*",
          "qt6/plugins/platforms/libqxcb.so"]
HIDDEN_MARKS = ("libcurl", "libzip", "libssl", "libcrypto", "libQt6", "libqxcb")
LIBDIR = "/usr/lib/x86_64-linux-gnu"
# What a bare desktop lacked when the kit's window was tried there.
BARE_DESKTOP_LACKS = ["libEGL.so.1", "libOpenGL.so.0", "libxcb-render.so.0", "libxcb-shape.so.0", "libxcb-xkb.so.1",
                      "libSM.so.6", "libICE.so.6"]
# The packages of the C and C++ runtime: on every machine the kit runs on, and no concern of the
# apt-get line.
RUNTIME = {"libc6", "libstdc++6", "libgcc-s1"}


def package_of_library(soname):
    """The installed package that holds soname, as the dynamic linker finds it."""
    for line in run(["ldconfig", "-p"]).stdout.splitlines():
        parts = line.split()
        if parts and parts[0] == soname and "x86-64" in line:
            path = os.path.realpath(parts[-1])
            for candidate in (path, re.sub(r"^/usr", "", path)):
                r = run(["dpkg-query", "-S", candidate], check=False)
                if r.returncode == 0:
                    return r.stdout.split(":")[0]
    raise AssertionError("no installed package provides " + soname)


def without(tmp, sonames, cmd):
    """cmd run in a private mount namespace whose library folder lacks sonames: a shadow folder
    of links to everything else is bound over it."""
    orig, shadow = os.path.join(tmp, "libs-orig"), os.path.join(tmp, "libs-shadow")
    os.makedirs(orig, exist_ok=True)
    if not os.path.isdir(shadow):
        os.makedirs(shadow)
        for entry in os.listdir(LIBDIR):
            if entry not in sonames:
                os.symlink(os.path.join(orig, entry), os.path.join(shadow, entry))
    script = 'mount --bind %s "$0" && mount --bind "$1" %s || exit 99; shift; exec "$@"' % (LIBDIR, LIBDIR)
    return ["unshare", "-m", "sh", "-c", script, orig, shadow, *cmd]


def hidden_files():
    files = set()
    for pattern in HIDDEN:
        for f in glob.glob(os.path.join(LIBDIR, pattern)):
            if not os.path.islink(f) and os.path.isfile(f):
                files.add(f)
    return sorted(files)


def hiding(cmd):
    """cmd run in a private mount namespace in which the system's copies are /dev/null."""
    script = 'for f in "$@"; do case $f in --) break ;; esac; mount --bind /dev/null "$f" || exit 99; shift; done; ' \
             'shift; exec "$@"'
    return ["unshare", "-m", "sh", "-c", script, "sh", *hidden_files(), "--", *cmd]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_pki(folder):
    """A CA and a certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    def openssl(*a):
        run(["/usr/bin/openssl", *a], cwd=folder)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kit test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7",
            "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    return [os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")]


def publish(root, files):
    """The server layout of an update: a ZIP package per file and the manifest "Update.inf"."""
    lines = []
    for rel, data in files.items():
        target = os.path.join(root, rel.replace("\\", "/").lstrip("/") + ".zip")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(rel.rsplit("\\", 1)[-1], data)
        lines.append("%s;%s;%d\r\n" % (rel, hashlib.md5(data).hexdigest().upper(), len(data)))
    with open(os.path.join(root, "Update.inf"), "w", newline="") as f:
        f.write("".join(lines))


class Server:
    """The tests' HTTPS server (tests/support) over root."""

    def __init__(self, support, root, state, cert, key):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(support, "http_server.py"), "--root", root,
                                      "--state", state, "--cert", cert, "--key", key],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("PORT "), "the test server did not start: %r" % line)
        self.port = int(line.split()[1])
        self.log = os.path.join(state, "requests.log")

    def requests(self):
        if not os.path.exists(self.log):
            return []
        return [l.split(" ", 2)[2] for l in open(self.log).read().splitlines() if l.startswith("REQ ")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wait_for_window(display, pid, timeout=30):
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Kestrun$"], check=False, env=env)
        if r.returncode == 0 and r.stdout.strip():
            return True
        time.sleep(0.2)
    return False


def check_layout(kit, version, source):
    for f in ("kestrun", "kestrun-cli"):
        check(os.access(os.path.join(kit, f), os.X_OK), f + " is missing or not executable")
        check(run_path(os.path.join(kit, f)) == "$ORIGIN/lib", "%s has the run path %r" %
              (f, run_path(os.path.join(kit, f))))
    plugin = os.path.join(kit, "plugins/platforms/libqxcb.so")
    check(run_path(plugin) == "$ORIGIN/../../lib", "the xcb plugin has the run path %r" % run_path(plugin))
    conf = open(os.path.join(kit, "qt.conf")).read()
    check("Plugins=plugins" in conf, "qt.conf does not point Qt at plugins/: %r" % conf)
    check(open(os.path.join(kit, "Kestrun.ini"), "rb").read() ==
          open(os.path.join(source, "packaging/Kestrun.ini"), "rb").read(), "Kestrun.ini is not the sample")
    check(os.path.getsize(os.path.join(kit, "README.txt")) > 0, "README.txt is missing")
    check(os.access(os.path.join(kit, "kestrun-start"), os.X_OK), "kestrun-start is missing or not executable")
    # The manual pages README.txt points to: in the kit, rendering without warnings.
    readme = open(os.path.join(kit, "README.txt"), encoding="utf-8").read()
    for page in ("kestrun.1", "kestrun-cli.1"):
        check("man/" + page in readme, "README.txt does not point to man/" + page)
        text, warnings = man_text(os.path.join(kit, "man", page))
        check(warnings == "" and "Kestrun " + version in text and "@" not in text,
              "man/%s: %s" % (page, warnings or "no version %s or a placeholder left" % version))

    libs = set(os.listdir(os.path.join(kit, "lib")))
    check(not [b for b in BUNDLED if b not in libs], "lib/ lacks %s" % [b for b in BUNDLED if b not in libs])
    check(not [b for b in BASE if b in libs], "lib/ holds the desktop's base %s" % [b for b in BASE if b in libs])
    listed = {line.split()[0] for line in open(os.path.join(kit, "BUNDLED.txt")).read().splitlines()[1:]}
    check(listed == libs, "BUNDLED.txt lists %s, lib/ holds %s" % (sorted(listed ^ libs), sorted(libs ^ listed)))
    for lib in libs:
        check(run_path(os.path.join(kit, "lib", lib)) == "$ORIGIN", lib + " does not look beside itself")
        check("unknown" not in open(os.path.join(kit, "BUNDLED.txt")).read(), "BUNDLED.txt has unknown origins")
    # Every object of the kit finds each library it needs in the kit or in the base.
    for obj in [os.path.join(kit, f) for f in ("kestrun", "kestrun-cli")] + [plugin] + \
               [os.path.join(kit, "lib", l) for l in libs]:
        for soname in needed_libraries(obj):
            check(soname in libs or not soname.startswith(HIDDEN_MARKS),
                  "%s needs %s, which the kit lacks" % (obj, soname))
    # README.txt's apt-get line brings every library the kit leaves to the machine.
    lines = [l.strip() for l in readme.splitlines() if l.strip().startswith("apt-get install ")]
    check(len(lines) == 1, "README.txt has %d apt-get lines" % len(lines))
    apt = set(lines[0].split()[2:])
    for obj in [os.path.join(kit, f) for f in ("kestrun", "kestrun-cli")] + [plugin] + \
               [os.path.join(kit, "lib", l) for l in libs]:
        for soname in needed_libraries(obj):
            if soname in libs:
                continue
            pkg = package_of_library(soname)
            check(pkg in apt or pkg in RUNTIME, "%s needs %s from %s, which README.txt's apt-get line lacks" % (obj, soname, pkg))

    # Even with the system's copies present, the kit's own are the ones loaded.
    for line in run(["ldd", os.path.join(kit, "kestrun")]).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (.*) \(0x[0-9a-f]+\)$", line)
        if m and m.group(1) in libs:
            check(m.group(2) == os.path.join(kit, "lib", m.group(1)), "kestrun loads " + line.strip())
    out = run([os.path.join(kit, "kestrun-cli"), "--version"]).stdout
    check(out == "kestrun-cli %s\n" % version, "the kit's kestrun-cli says %r" % out)


def write_ini(kit, text):
    with open(os.path.join(kit, "Kestrun.ini"), "w", encoding="utf-8") as f:
        f.write(text)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--build-dir", required=True)
    a.add_argument("--source-dir", required=True)
    a.add_argument("--version", required=True)
    args = a.parse_args()
    source = os.path.realpath(args.source_dir)
    support = os.path.join(source, "tests/support")

    with tempfile.TemporaryDirectory() as tmp:
        out = run([os.path.join(source, "scripts/kit"), "--no-build", "--build-dir", args.build_dir,
                   "--out", os.path.join(tmp, "out")]).stdout.strip().splitlines()[-1]
        name = "kestrun-kit-%s-x86_64.tar.gz" % args.version
        check(os.path.basename(out) == name and os.listdir(os.path.join(tmp, "out")) == [name],
              "scripts/kit made %s" % os.listdir(os.path.join(tmp, "out")))
        print("kit: %s, %.1f MB" % (name, os.path.getsize(out) / 1e6))

        # Unpacked as a user would, into a client folder whose path holds a space.
        client = os.path.join(tmp, "Kunde A")
        with tarfile.open(out) as t:
            top = {m.name.split("/")[0] for m in t.getmembers()}
            check(top == {"kestrun-kit-" + args.version}, "the archive's top folder: %s" % top)
            t.extractall(tmp)
        os.rename(os.path.join(tmp, "kestrun-kit-" + args.version), client)
        check_layout(client, args.version, source)

        if os.geteuid() != 0:
            skip("kit checked; hiding the system's libraries needs root")
        if run(["unshare", "-m", "true"], check=False).returncode != 0:
            skip("kit checked; this machine allows no private mount namespace")
        # The hiding bites: the build's own kestrun-cli, linked against the system's copies, fails.
        r = run(hiding([os.path.join(args.build_dir, "src/cli/kestrun-cli"), "--version"]), check=False)
        check(r.returncode not in (0, 99), "the system's libraries are not hidden: %d %s" % (r.returncode, r.stderr))

        cli = os.path.join(client, "kestrun-cli")
        r = run(hiding([cli, "config"]))
        check("UpdateUrlPart=IhrProgramm\n" in r.stdout and
              "ManifestURL=https://update.tovenhall.example/NOLK/IhrProgramm/Update/Update.inf\n" in r.stdout,
              "config of the sample:\n" + r.stdout)

        # An update over HTTPS through the kit's libcurl, OpenSSL and libzip.
        ca, cert, key = make_pki(tmp)
        root = os.path.join(tmp, "server")
        files = {"\\Orvelin.txt": b"Version 2\n", "\\Daten\\Kunden liste.dat": bytes(range(256)) * 64}
        publish(os.path.join(root, "NOLK/kit/Update"), files)
        os.makedirs(os.path.join(tmp, "state"))
        server = Server(support, root, os.path.join(tmp, "state"), cert, key)
        try:
            write_ini(client, "[Tovenhall]\nUpdateUrlPart=kit\nFTPHost=127.0.0.1:%d\nFTPHost2=127.0.0.1:%d\n"
                      "CAFile=%s\n" % (server.port, free_port(), ca))
            env = dict(os.environ, KESTRUN_CHECK_HOST="127.0.0.1:%d" % server.port)
            r = run(hiding([cli, "update", "--no-start"]), env=env, check=False)
            check(r.returncode == 0, "the kit's update failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
            for rel, data in files.items():
                local = os.path.join(client, rel.replace("\\", "/").lstrip("/"))
                check(open(local, "rb").read() == data, local + " was not installed")
            check(os.path.exists(os.path.join(client, "Update.inf")), "the manifest was not stored")

            # The self-update reads the kit's kestrun (stripped and given a run path) as current.
            r = run(hiding([cli, "self-update"]), env=env, check=False)
            check(r.returncode == 0 and r.stderr == "", "self-update on the kit (%d): %s" % (r.returncode, r.stderr))
            check(not [q for q in server.requests() if "kestrun.zip" in q],
                  "self-update fetched the updater although its version is current: %s" % server.requests())
        finally:
            server.stop()

        # A bare desktop: kestrun-start names what is missing and the packages that bring it,
        # where kestrun itself could only fail in the loader.
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        bare = run(without(tmp, BARE_DESKTOP_LACKS, [os.path.join(client, "kestrun")]), check=False, env=env)
        check(bare.returncode == 127 and "error while loading shared libraries" in bare.stderr,
              "kestrun on a bare desktop (%d): %s" % (bare.returncode, bare.stderr))
        r = run(without(tmp, BARE_DESKTOP_LACKS, [os.path.join(client, "kestrun-start")]), check=False, env=env)
        check(r.returncode == 127 and "error while loading" not in r.stderr, "kestrun-start (%d): %s" %
              (r.returncode, r.stderr))
        for soname in BARE_DESKTOP_LACKS:
            check(soname in r.stderr, "kestrun-start does not name %s:\n%s" % (soname, r.stderr))
        wanted = sorted({package_of_library(s) for s in BARE_DESKTOP_LACKS})
        check("\n  apt-get install %s\n" % " ".join(wanted) in r.stderr,
              "kestrun-start does not give the line for %s:\n%s" % (wanted, r.stderr))

        # The window starts through kestrun-start and stays up with nothing of the system's Qt;
        # no connectivity, no run.
        with Xvfb() as x:
            env = dict(os.environ, DISPLAY=x.display, KESTRUN_CHECK_HOST="127.0.0.1:%d" % free_port(),
                       XDG_RUNTIME_DIR=tmp)
            env.pop("QT_QPA_PLATFORM", None)
            window = subprocess.Popen(hiding([os.path.join(client, "kestrun-start")]), env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                shown = wait_for_window(x.display, window.pid)
                maps = open("/proc/%d/maps" % window.pid).read() if window.poll() is None else ""
            finally:
                window.terminate()
                output = window.communicate(timeout=30)[0]
            check(shown, "kestrun showed no window:\n" + output)
            # The path is the sixth field of a line and may hold blanks.
            loaded = {line.split(None, 5)[5] for line in maps.splitlines() if len(line.split(None, 5)) == 6}
            ours = [p for p in loaded if os.path.basename(p).startswith(HIDDEN_MARKS)]
            check(ours and all(p.startswith(client + "/") for p in ours),
                  "kestrun loaded these outside the kit: %s" % [p for p in ours if not p.startswith(client)])
    print("kit made, unpacked and run without the system's libcurl, libzip, OpenSSL and Qt 6")


if __name__ == "__main__":
    main()
