#!/usr/bin/python3
"""kill_converge.py -- kills kestrun-cli update with SIGKILL at random moments and checks convergence.

Serves a release of a few hundred files of mixed sizes from the local test servers (HTTPS primary,
HTTP secondary; some packages throttled so that a run takes several seconds) to a client folder
that holds an older release. Each trial lays the older release out again, starts
`kestrun-cli update --no-start`, kills it at a random moment, checks that every file is whole
(its old or its new content), then lets a run complete and checks that the folder holds exactly
the release, the stored manifest and the client's own files, with no temporary file left.
Prints one line per trial and "N/N converged" at the end; exit status 0 when all converged.

Usage: bench/kill_converge.py [--build DIR] [--kills N] [--seed S] [--files N]
"""

import argparse
import hashlib
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
URL_PART = "kill"
CLIENT_INI = "client.ini"
OLD_CLIENT_INI = b"; Einstellungen des Clients\r\n[Tovenhall]\r\nSprache=de\r\nLastUpdateTest=01.01.2020\r\n"
FOLDERS = ["", "bin", "bin/plugins", "daten", "daten/vorlagen", "hilfe/de", "sub dir", "Übersicht"]


def content(rng, size):
    """Half random, half repetitive bytes: packages that deflate somewhat, as real ones do."""
    half = size // 2
    text = (b"Orvelin Daten %d " % rng.randrange(1000)) * (half // 16 + 1)
    return rng.randbytes(size - half) + text[:half]


def make_release(rng, count):
    """Relative path -> (new content, old content or None when the client lacks the file)."""
    release = {}
    while len(release) < count:
        folder = rng.choice(FOLDERS)
        name = "datei%03d%s" % (len(release), rng.choice([".txt", ".dll", ".dat", ".bin", " (Kopie).txt"]))
        rel = folder + "/" + name if folder else name
        roll = rng.random()
        size = rng.randrange(0, 2048) if roll < 0.6 else rng.randrange(2048, 32768) if roll < 0.96 \
            else rng.randrange(65536, 262144)
        new = content(rng, size)
        kind = rng.random()
        if kind < 0.2:
            old = new  # unchanged
        elif kind < 0.4:
            old = None  # new in this release
        elif kind < 0.5 and size > 0:
            old = bytes([new[0] ^ 0xFF]) + new[1:]  # same size, other digest
        else:
            old = content(rng, rng.randrange(0, max(1, size * 2)))
        release[rel] = (new, old)
    return release


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


def manifest_of(files):
    lines = ["\\%s;%s;%d\r\n" % (rel.replace("/", "\\"), md5(data), len(data)) for rel, data in files]
    return "".join(lines).encode("utf-8")


def make_ca(folder):
    """A CA and a certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kill CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7",
            "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    return [os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")]


class Server:
    def __init__(self, root, state, tls=None):
        os.makedirs(state, exist_ok=True)
        argv = ["/usr/bin/python3", os.path.join(SUPPORT, "http_server.py"), "--root", root, "--state", state]
        if tls:
            argv += ["--cert", tls[0], "--key", tls[1]]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("test server said: %r" % line)
        self.host = "127.0.0.1:%d" % int(line.split()[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def lay_out_old(client, release, old_manifest):
    """The client folder as the older release left it (kestrun-cli and Kestrun.ini stay)."""
    for entry in os.listdir(client):
        if entry in ("kestrun-cli", "Kestrun.ini"):
            continue
        path = os.path.join(client, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    for rel, (_, old) in release.items():
        if old is not None:
            path = os.path.join(client, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(old)
    with open(os.path.join(client, "Update.inf"), "wb") as f:
        f.write(old_manifest)
    with open(os.path.join(client, CLIENT_INI), "wb") as f:
        f.write(OLD_CLIENT_INI)


def walk(client):
    """Relative path -> bytes of every file below the client folder."""
    out = {}
    for folder, _, names in os.walk(client):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, client)] = f.read()
    return out


def is_temporary(rel):
    return os.path.basename(rel).startswith(".kestrun-")


def ini_with_date(data):
    """True when the client's settings are as before but for a new date."""
    lines, old = data.split(b"\r\n"), OLD_CLIENT_INI.split(b"\r\n")
    changed = [(a, b) for a, b in zip(lines, old) if a != b]
    return len(lines) == len(old) and len(changed) == 1 and changed[0][0].startswith(b"LastUpdateTest=") \
        and changed[0][1].startswith(b"LastUpdateTest=")


# Besides the release: the updater, its configuration and the updater's own state files.
OWN_FILES = ("kestrun-cli", "Kestrun.ini", ".kestrun-manifest.state", ".kestrun-update.state", ".kestrun-check.state")


def check_whole(client, release, old_manifest, new_manifest):
    """After a kill: every file old or new. Returns (problems, new files, temporary files)."""
    problems, fresh, temps = [], 0, 0
    tree = walk(client)
    for rel, (new, old) in release.items():
        got = tree.pop(rel, None)
        if got == new:
            fresh += 1
        elif got != old:
            problems.append("%s: neither old nor new (%s bytes)" % (rel, "missing" if got is None else len(got)))
    if tree.pop("Update.inf", None) not in (old_manifest, new_manifest):
        problems.append("Update.inf: neither old nor new")
    ini = tree.pop(CLIENT_INI, None)
    if ini != OLD_CLIENT_INI and not (ini and ini_with_date(ini)):
        problems.append("%s: damaged" % CLIENT_INI)
    for rel in sorted(tree):
        if is_temporary(rel):
            temps += 1
        elif rel not in OWN_FILES:
            problems.append("%s: unexpected file" % rel)
    return problems, fresh, temps


def check_converged(client, release, new_manifest):
    """After a completed run: exactly the release, its manifest and the client's own files."""
    problems = []
    tree = walk(client)
    for rel, (new, _) in release.items():
        if tree.pop(rel, None) != new:
            problems.append("%s: not the new content" % rel)
    if tree.pop("Update.inf", None) != new_manifest:
        problems.append("Update.inf: not the server's manifest")
    ini = tree.pop(CLIENT_INI, None)
    if not (ini and ini_with_date(ini)):
        problems.append("%s: no new date or other changes" % CLIENT_INI)
    for rel in sorted(tree):
        if rel not in OWN_FILES:
            problems.append("%s: left over" % rel)
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build", help="build folder holding src/cli/kestrun-cli")
    p.add_argument("--kills", type=int, default=10)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--files", type=int, default=200)
    args = p.parse_args()
    cli = os.path.join(args.build, "src", "cli", "kestrun-cli")
    if not os.access(cli, os.X_OK):
        sys.exit("kill_converge: %s not found; build first" % cli)

    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="kestrun-kill.", dir="/var/tmp")
    servers = []
    try:
        release = make_release(rng, args.files)
        order = list(release)
        rng.shuffle(order)
        new_manifest = manifest_of([(rel, release[rel][0]) for rel in order])
        old_manifest = manifest_of([(rel, release[rel][1]) for rel in order if release[rel][1] is not None])

        update = os.path.join(work, "www", "NOLK", URL_PART, "Update")
        slow, slow_bytes = [], 0
        for rel, (new, _) in release.items():
            package = os.path.join(update, rel + ".zip")
            os.makedirs(os.path.dirname(package), exist_ok=True)
            with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
                z.writestr(os.path.basename(rel), new)
            # A few packages arrive slowly (4 KiB every 50 ms), so that a run lasts several seconds.
            if len(new) > 8192 and rng.random() < 0.25:
                slow.append("/NOLK/%s/Update/%s.zip" % (URL_PART, rel))
                slow_bytes += os.path.getsize(package)
        with open(os.path.join(update, "Update.inf"), "wb") as f:
            f.write(new_manifest)
        faults = "".join("%s\tslow\t\n" % path for path in slow)
        for state in ("state1", "state2"):
            os.makedirs(os.path.join(work, state))
            with open(os.path.join(work, state, "faults.tsv"), "w", encoding="utf-8") as f:
                f.write(faults)

        ca, cert, key = make_ca(work)
        servers.append(Server(os.path.join(work, "www"), os.path.join(work, "state1"), (cert, key)))
        servers.append(Server(os.path.join(work, "www"), os.path.join(work, "state2")))

        client = os.path.join(work, "client")
        os.makedirs(client)
        shutil.copy2(cli, os.path.join(client, "kestrun-cli"))
        with open(os.path.join(client, "Kestrun.ini"), "w") as f:
            f.write("[Tovenhall]\r\nUpdateUrlPart=%s\r\nFTPHost=%s\r\nFTPHost2=%s\r\nCAFile=%s\r\n"
                    "PrgFileName=client.exe\r\n" % (URL_PART, servers[0].host, servers[1].host, ca))
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.lower().endswith("_proxy")}
        env.update(LC_ALL="C.UTF-8", XDG_RUNTIME_DIR=runtime, KESTRUN_CHECK_HOST=servers[1].host)
        argv = [os.path.join(client, "kestrun-cli"), "update", "--no-start"]

        def complete():
            started = time.monotonic()
            r = subprocess.run(argv, env=env, capture_output=True, timeout=600)
            return r, time.monotonic() - started

        # One uninterrupted run sets the span in which the kills fall.
        lay_out_old(client, release, old_manifest)
        r, span = complete()
        problems = check_converged(client, release, new_manifest)
        if r.returncode != 0 or problems:
            sys.exit("kill_converge: the uninterrupted run failed (exit %d): %s\n%s" %
                     (r.returncode, r.stderr.decode(errors="replace"), "\n".join(problems)))
        print("release: %d files, %.1f MiB, %d throttled packages (%d KiB); old client holds %d; "
              "a full run takes %.1f s"
              % (len(release), sum(len(n) for n, _ in release.values()) / 1048576, len(slow), slow_bytes // 1024,
                 sum(o is not None for _, o in release.values()), span), flush=True)

        converged = 0
        for trial in range(1, args.kills + 1):
            lay_out_old(client, release, old_manifest)
            moment = rng.uniform(0.02, 0.98) * span
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(moment)
            alive = proc.poll() is None
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            problems, fresh, temps = check_whole(client, release, old_manifest, new_manifest)
            r, took = complete()
            if r.returncode != 0:
                problems.append("the next run failed (exit %d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
            problems += check_converged(client, release, new_manifest)
            converged += not problems
            print("kill %d/%d at %.2f s%s: %d files new, %d temporary; next run %.1f s: %s"
                  % (trial, args.kills, moment, "" if alive else " (run had ended)", fresh, temps, took,
                     "converged" if not problems else "FAILED"), flush=True)
            for line in problems[:20]:
                print("    " + line)
        print("%d/%d converged" % (converged, args.kills))
        return 0 if converged == args.kills else 1
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
