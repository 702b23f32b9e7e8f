#!/usr/bin/env python3
"""window_wine_test.py -- kestrun.exe, the Win32 window, as a user meets it under wine on a private
X server: a client folder, servers on 127.0.0.1 started here (HTTPS with a certificate made here,
plain HTTP, FTP for the publication), clicks on its buttons and its message boxes, screenshots.

  window_wine_test.py CASE BUILD_DIR SOURCE_DIR

CASE: update, beenden, single_instance, failed_run, no_configuration, dpi144. Exits 0 when the
case holds, else 1 with the reason. Nothing is timed: every wait has a generous limit only so a
hang ends the test.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PY = "/usr/bin/python3"
CASE, BUILD, SOURCE = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
KESTRUN = os.path.join(BUILD, "src", "app", "kestrun.exe")
PUBLISH = os.path.join(BUILD, "src", "cli", "kestrun-publish.exe")
PROBE = os.path.join(BUILD, "tests", "windows", "client_probe.exe")
SUPPORT = os.path.join(SOURCE, "tests", "support")
DONE = "Das Update ist beendet."

work = tempfile.mkdtemp(prefix="kestrun-wine-window.")
procs = []


def fail(why):
    print("FAILED (%s): %s" % (CASE, why), file=sys.stderr)
    sys.exit(1)


def wait_until(cond, limit=120, step=0.2):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    return None


def start(argv, **kw):
    p = subprocess.Popen(argv, start_new_session=True, **kw)
    procs.append(p)
    return p


def cleanup():
    for p in procs:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except OSError:
                pass
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
    if not os.environ.get("KESTRUN_KEEP_TEST_DIR"):
        shutil.rmtree(work, ignore_errors=True)


def first_line(path, limit=30):
    def read():
        try:
            with open(path) as f:
                line = f.readline()
            return line.strip() if line.endswith("\n") else None
        except OSError:
            return None
    line = wait_until(read, limit, 0.05)
    if not line:
        fail("no answer in " + path)
    return line


# ---- the display ----

def start_display():
    r, w = os.pipe()
    start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
          pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(r)
    os.environ["DISPLAY"] = ":" + number.decode().strip()


def windows():
    """The program's top-level windows titled "Kestrun": (id, x, y, width, height)."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for m in re.finditer(r'(0x[0-9a-f]+) "Kestrun": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out):
        found.append((m.group(1), int(m.group(4)), int(m.group(5)), int(m.group(2)), int(m.group(3))))
    return found


def main_window():
    return next((w for w in windows() if w[3] >= 400), None)


def message_box():
    return next((w for w in windows() if w[3] < 400 or w[4] < 200), None)


def screenshot(name, window=None):
    path = os.path.join(work, name + ".png")
    argv = ["import", "-window", window[0] if window else "root", path]
    subprocess.run(argv, check=True, stderr=subprocess.DEVNULL)
    keep = os.environ.get("KESTRUN_TEST_SHOTS")
    if keep:
        os.makedirs(keep, exist_ok=True)
        shutil.copy(path, os.path.join(keep, "wine-%s-%s.png" % (CASE, name)))
    return path


def painted(path):
    """More than one colour in the picture: the window is drawn, not a blank rectangle."""
    out = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True, text=True).stdout
    return int(out.strip() or "0") > 10


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def click_beenden(window, p, scale=1.0, limit=60):
    """Clicks Beenden (again, should a click come before the window takes it) until p ends."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        # Where the window stands now: it is placed in the middle of the screen once shown.
        window = main_window() or window
        click(window[1] + int(22 * scale), window[2] + int(22 * scale))
        try:
            return p.wait(5)
        except subprocess.TimeoutExpired:
            continue
    fail("kestrun.exe did not end after Beenden (its window %s); it said: %s"
         % ("stands" if main_window() else "is gone", log_text()))


def answer_box(box):
    """Clicks the box's one button, OK, in the middle of its lower edge, until the box is gone."""
    for _ in range(20):
        click(box[1] + box[3] // 2, box[2] + box[4] - 21)
        if wait_until(lambda: not message_box(), 3):
            return
        box = message_box() or box
    fail("the box did not close; it said: " + log_text())


# ---- servers and the client folder ----

def make_pki():
    pki = os.path.join(work, "pki")
    os.makedirs(pki)
    run = lambda *a: subprocess.run(list(a), cwd=pki, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Kestrun Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(pki, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return pki


def start_http(root, name, pki=None):
    state = os.path.join(work, "state", name)
    os.makedirs(state)
    argv = [PY, os.path.join(SUPPORT, "http_server.py"), "--root", root, "--state", state]
    if pki:
        argv += ["--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key")]
    port_file = os.path.join(work, "state", name + ".port")
    start(argv, stdout=open(port_file, "w"), stderr=subprocess.DEVNULL)
    return int(first_line(port_file).split()[-1]), state


def fault(state, path, kind):
    with open(os.path.join(state, "faults.tsv"), "a") as f:
        f.write("%s\t%s\t\n" % (path, kind))


def publish(server):
    """The master folder (a client program, the history, a data file), published to the server
    folder by kestrun-publish.exe over FTP."""
    master = os.path.join(work, "master")
    os.makedirs(os.path.join(master, "daten"))
    shutil.copy(PROBE, os.path.join(master, "Orvelin.exe"))
    shutil.copy(os.path.join(SOURCE, "demo", "client", "History.rtf"), master)
    with open(os.path.join(master, "daten", "Katalog.dat"), "wb") as f:
        f.write(os.urandom(300000))
    os.makedirs(os.path.join(server, "NOLK", "demo", "Update"))
    password = os.urandom(9).hex()
    port_file = os.path.join(work, "ftp.port")
    ftp = start([PY, os.path.join(SUPPORT, "ftp_server.py"), "--root", server, "--user", "publisher",
                 "--password", password], stdout=open(port_file, "w"), stderr=subprocess.DEVNULL)
    port = first_line(port_file)
    env = dict(os.environ, KESTRUN_FTP_PASSWORD=password)
    r = subprocess.run(["wine", PUBLISH, "--master", master, "--ftp-host", "127.0.0.1", "--ftp-port", port,
                        "--ftp-user", "publisher", "--ftp-root", "/NOLK/demo/Update", "-q"],
                       env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=240)
    os.killpg(ftp.pid, signal.SIGTERM)
    if r.returncode != 0:
        fail("the publication failed: " + r.stdout + r.stderr)
    return master


def client_folder(ini):
    client = os.path.join(work, "client")
    os.makedirs(client, exist_ok=True)
    shutil.copy(KESTRUN, os.path.join(client, "kestrun.exe"))
    with open(os.path.join(client, "Kestrun.ini"), "w", newline="\r\n") as f:
        f.write(ini)
    return client


def served_world():
    """Servers over a published master and a client folder that knows them."""
    server = os.path.join(work, "server")
    os.makedirs(server)
    master = publish(server)
    pki = make_pki()
    https, https_state = start_http(server, "https", pki)
    http, http_state = start_http(server, "http")
    os.environ["KESTRUN_CHECK_HOST"] = "127.0.0.1:%d" % http
    client = client_folder("[Tovenhall]\nUpdateUrlPart=demo\nFTPHost=127.0.0.1:%d\nFTPHost2=127.0.0.1:%d\n"
                           "CAFile=%s\nPrgFileName=Orvelin\n" % (https, http, os.path.join(pki, "ca.pem")))
    return master, client, https_state, http_state


def no_window(p):
    state = "still running" if p.poll() is None else "ended with %d" % p.returncode
    fail("no window (kestrun.exe %s); it said: %s" % (state, log_text()))


def run_kestrun(client, log_name="kestrun.log"):
    log = open(os.path.join(work, log_name), "w")
    return start(["wine", os.path.join(client, "kestrun.exe")], cwd=client, stdout=log, stderr=log,
                 stdin=subprocess.DEVNULL)


def log_text(name="kestrun.log"):
    with open(os.path.join(work, name), encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_exit(p, limit=120):
    try:
        return p.wait(limit)
    except subprocess.TimeoutExpired:
        fail("kestrun.exe did not end; it said: " + log_text())


def same_tree(a, b):
    for root, _, files in os.walk(a):
        for name in files:
            src = os.path.join(root, name)
            dst = os.path.join(b, os.path.relpath(src, a))
            if not os.path.isfile(dst) or open(src, "rb").read() != open(dst, "rb").read():
                return False
    return True


# ---- the cases ----

def case_update():
    """The history stands formatted in the window, the run updates the folder from HTTPS by itself,
    "Das Update ist beendet." is the only box, then the client program starts and the status is 0."""
    master, client, https_state, _ = served_world()
    fault(https_state, "/NOLK/demo/Update/daten/Katalog.dat.zip", "slow")
    p = run_kestrun(client)
    window = wait_until(main_window) or no_window(p)
    box = wait_until(lambda: DONE in log_text() and message_box()) or fail("no end message: " + log_text())
    if not painted(screenshot("end-message")):
        fail("the screen shows one colour")
    answer_box(box)
    if wait_exit(p) != 0:
        fail("exit status %d: %s" % (p.returncode, log_text()))
    boxes = [line for line in log_text().splitlines() if line.startswith("kestrun: ")]
    if boxes != ["kestrun: " + DONE]:
        fail("boxes other than the end message: %r" % boxes)
    if not same_tree(master, client):
        fail("the client folder differs from the master")
    if not wait_until(lambda: os.path.exists(os.path.join(client, "Orvelin.log")), 30):
        fail("the client program was not started")
    del window


def stalled_world():
    """A world whose history request hangs: the window waits for it with Beenden at hand."""
    _, client, https_state, _ = served_world()
    fault(https_state, "/NOLK/demo/Update/History.rtf.zip", "stall")
    return client, https_state


def wait_for_history_request(https_state):
    log = os.path.join(https_state, "requests.log")
    wait_until(lambda: os.path.exists(log) and "History.rtf.zip" in open(log).read()) or fail("no history request")


def case_beenden():
    """While the history loads the window stands painted; Beenden ends the program at once."""
    client, https_state = stalled_world()
    p = run_kestrun(client)
    window = wait_until(main_window) or no_window(p)
    wait_for_history_request(https_state)
    if not painted(screenshot("history-loading", window)):
        fail("the window is not painted while the history loads")
    if click_beenden(window, p) != 3:
        fail("exit status %d after Beenden (3: closed before a run completed)" % p.returncode)


def case_single_instance():
    """A second kestrun.exe from the same folder ends at once with 0; the first goes on."""
    client, https_state = stalled_world()
    first = run_kestrun(client)
    window = wait_until(main_window) or no_window(first)
    wait_for_history_request(https_state)
    second = run_kestrun(client, "second.log")
    if wait_exit(second, 60) != 0:
        fail("the second start ended with %d" % second.returncode)
    if "History.rtf.zip" in open(os.path.join(https_state, "requests.log")).read().split("History.rtf.zip", 1)[1]:
        fail("the second start asked for the history")
    if first.poll() is not None:
        fail("the first instance ended with the second")
    click_beenden(window, first)


def case_failed_run():
    """Both servers refuse the manifest: the error box, then the window stays; status 1 after Beenden."""
    _, client, https_state, http_state = served_world()
    for state in (https_state, http_state):
        fault(state, "/NOLK/demo/Update/Update.inf", "404")
    p = run_kestrun(client)
    window = wait_until(main_window) or no_window(p)
    box = wait_until(message_box) or fail("no error box")
    screenshot("error")
    if "Update.inf" not in log_text():
        fail("the error does not name the manifest: " + log_text())
    answer_box(box)
    time.sleep(1)  # the completion message follows the box; the window must stay
    if p.poll() is not None:
        fail("the window ended after a failed run")
    if click_beenden(window, p) != 1:
        fail("exit status %d after a failed run (1)" % p.returncode)


def case_no_configuration():
    """Without the update location: the message over the window, then the program ends with 2."""
    client = client_folder("[Tovenhall]\nPrgFileName=Orvelin\n")
    p = run_kestrun(client)
    box = wait_until(lambda: main_window() and message_box()) or fail("no message: " + log_text())
    if not painted(screenshot("no-configuration")):
        fail("the screen shows one colour")
    if not log_text().startswith("kestrun: ini Datei mit der Updatekonfiguration fehlt!"):
        fail("unexpected message: " + log_text())
    answer_box(box)
    if wait_exit(p, 60) != 2:
        fail("exit status %d without configuration (2)" % p.returncode)


def case_dpi144():
    """With the display at 144 dpi (a private wine prefix) the window draws itself 1.5 times as large."""
    prefix = os.path.join(work, "wineprefix")
    os.environ["WINEPREFIX"] = prefix
    try:
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", "144", "/f"], check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=240)
        os.environ["KESTRUN_CHECK_HOST"] = "127.0.0.1:9"  # offline: the window stays
        client = client_folder("[Tovenhall]\nUpdateUrlPart=demo\nFTPHost=127.0.0.1:9\nPrgFileName=Orvelin\n")
        p = run_kestrun(client)
        wait_until(main_window) or no_window(p)
        time.sleep(1)  # the show step has drawn the offline note
        window = main_window()
        if not painted(screenshot("dpi144", window)):
            fail("the window is not painted")
        if (window[3], window[4]) != (966, 642):
            fail("window %dx%d at 144 dpi, expected 966x642 (644x428 at 96 dpi)" % (window[3], window[4]))
        if click_beenden(window, p, 1.5) != 3:
            fail("exit status %d" % p.returncode)
    finally:
        subprocess.run(["wineserver", "-k"], capture_output=True)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    if CASE not in CASES:
        fail("unknown case; known: " + ", ".join(CASES))
    os.environ.setdefault("WINEDEBUG", "-all")
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        os.environ.pop(var, None)
    try:
        start_display()
        CASES[CASE]()
    finally:
        cleanup()
    print("ok: " + CASE)
