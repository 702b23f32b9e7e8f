"""ship_common.py -- helpers of the shipping tests: processes, skipping, a private X server."""

import os
import subprocess
import sys
import time

SKIP = 77  # the tests' SKIP_RETURN_CODE


def run(cmd, check=True, timeout=300, **kw):
    """Runs cmd and returns the CompletedProcess (text output); raises with its output if it fails."""
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s exited with %d\nstdout:\n%s\nstderr:\n%s" %
                             (" ".join(map(str, cmd)), r.returncode, r.stdout, r.stderr))
    return r


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def needed_libraries(elf):
    """The DT_NEEDED entries of an ELF file."""
    out = run(["readelf", "-d", elf]).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def run_path(elf):
    """The DT_RUNPATH (or DT_RPATH) of an ELF file, "" when it has none."""
    for line in run(["readelf", "-d", elf]).stdout.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            return line.split("[", 1)[1].rstrip("]")
    return ""


def man_text(page):
    """A manual page rendered as man renders it, and the warnings it gave. Wide lines keep words whole."""
    env = dict(os.environ, MANWIDTH="80")
    r = run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env)
    wide = run(["man", "-E", "UTF-8", "-l", page], env=dict(os.environ, MANWIDTH="2000")).stdout
    for dash in ("\u2010", "\u2011", "\u2212"):
        wide = wide.replace(dash, "-")
    return wide, r.stderr


class Xvfb:
    """A private X server on a display it picks itself, stopped on leaving the with block."""

    def __enter__(self):
        # Servers started side by side can collide on a display number; the loser exits early.
        for _ in range(5):
            read, write = os.pipe()
            self.proc = subprocess.Popen(
                ["/usr/bin/Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as f:
                number = f.readline().strip()
            if number:
                self.display = ":" + number
                return self
            self.proc.wait()
            time.sleep(0.2)
        raise AssertionError("Xvfb did not start")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
