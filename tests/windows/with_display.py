#!/usr/bin/env python3
"""with_display.py -- runs a Windows program under wine on a private X server of its own:
  with_display.py PROGRAM.exe ARGS...
The emulator of the window's test program: its windows need a display, never the user's."""
import os
import subprocess
import sys

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        pass_fds=(w,), stderr=subprocess.DEVNULL, start_new_session=True)
os.close(w)
number = b""
while not number.endswith(b"\n"):
    chunk = os.read(r, 16)
    if not chunk:
        sys.exit("with_display.py: Xvfb did not start")
    number += chunk
env = dict(os.environ, DISPLAY=":" + number.decode().strip())
env.setdefault("WINEDEBUG", "-all")
try:
    status = subprocess.run(["wine"] + sys.argv[1:], env=env, stdin=subprocess.DEVNULL).returncode
finally:
    xvfb.terminate()
    xvfb.wait()
sys.exit(status)
