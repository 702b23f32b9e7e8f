#!/usr/bin/env python3
"""kit_windows_test.py -- the Windows kit as a user unpacks it: the window Kestrun.exe beside the two
console programs, the sample configuration and the README, each program needing nothing but
Windows' own DLLs, and the window carrying its icon, version and manifest.

  kit_windows_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import zipfile

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
# What Windows brings with it: a kit program may need these and nothing else.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "gdi32.dll", "gdiplus.dll",
               "kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "ws2_32.dll"}


def fail(why):
    print("FAILED: " + why, file=sys.stderr)
    sys.exit(1)


with tempfile.TemporaryDirectory() as out:
    r = subprocess.run([os.path.join(SOURCE, "scripts", "kit-windows"), "--no-build", "--build-dir", BUILD,
                        "--out", out], capture_output=True, text=True)
    if r.returncode != 0:
        fail("kit-windows: " + r.stderr)
    archive = r.stdout.strip().splitlines()[-1]
    with zipfile.ZipFile(archive) as z:
        names = sorted(n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/"))
        if names != ["Kestrun.exe", "Kestrun.ini", "README.txt", "kestrun-cli.exe", "kestrun-publish.exe"]:
            fail("the kit holds %r" % names)
        z.extractall(out)
    kit = os.path.join(out, os.path.basename(archive)[:-4])
    for exe in ("Kestrun.exe", "kestrun-cli.exe", "kestrun-publish.exe"):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", os.path.join(kit, exe)],
                              capture_output=True, text=True, check=True).stdout
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)}
        if not dlls or dlls - SYSTEM_DLLS:
            fail("%s needs DLLs that Windows does not bring: %s" % (exe, sorted(dlls - SYSTEM_DLLS)))
        if ".debug_info" in subprocess.run(["x86_64-w64-mingw32-objdump", "-h", os.path.join(kit, exe)],
                                           capture_output=True, text=True).stdout:
            fail(exe + " is not stripped")
    window = open(os.path.join(kit, "Kestrun.exe"), "rb").read()
    version = subprocess.run(["sed", "-n", "s/^CMAKE_PROJECT_VERSION:STATIC=//p", os.path.join(BUILD, "CMakeCache.txt")],
                             capture_output=True, text=True).stdout.strip()
    for what, needle in (("version", version.encode("utf-16-le")),
                         ("DPI awareness", b"PerMonitorV2"),
                         ("icon", b"\x28\x00\x00\x00\x20\x00\x00\x00\x40\x00\x00\x00\x01\x00\x20\x00")):
        if needle not in window:
            fail("Kestrun.exe lacks its " + what)
print("ok: the Windows kit")
