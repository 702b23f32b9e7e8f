#!/usr/bin/env python3
"""host_service.py -- the Linux side of the Windows tests: starts Linux programs for test programs
that run under wine.

A program under wine can start a Linux program, but gets no process handle for it: it cannot wait
for it, stop it or read its exit status. The test support of the Windows build (tests/support/
test_support_windows.cpp) therefore asks this service, over TCP on 127.0.0.1, to start the servers
(nginx, vsftpd, the Python servers) and tools (openssl, chown) it needs.

  host_service.py start PORTFILE LOGFILE   starts the service in the background (a CTest fixture's
                                           set-up), writes its port to PORTFILE and returns
  host_service.py stop PORTFILE            stops it and every program it started (the clean-up)

One connection is one program. The client sends one JSON line:
  {"argv": [...], "cwd": "", "env": {...}, "unset": [...], "input": "<base64>", "quiet_err": false}
and then any number of {"kill": SIGNAL} lines. The service answers with JSON lines:
  {"pid": N}, {"out": "<base64>"}, {"err": "<base64>"}, and last {"exit": CODE, "signal": SIG}
(CODE -1 when a signal ended it). When the client's connection goes, the program is stopped
(SIGTERM to its process group, SIGKILL after 5 s), so a crashed test leaves nothing running.
"""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time


def send(conn, lock, obj):
    data = (json.dumps(obj) + "\n").encode()
    with lock:
        try:
            conn.sendall(data)
        except OSError:
            pass


def stop_group(proc):
    if proc.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except OSError:
            pass
        try:
            proc.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


children = set()
children_lock = threading.Lock()


def serve(conn):
    lock = threading.Lock()
    reader = conn.makefile("rb")
    try:
        line = reader.readline()
        if not line:
            return
        req = json.loads(line)
        env = dict(os.environ)
        for name in req.get("unset", []):
            env.pop(name, None)
        env.update(req.get("env", {}))
        stdin_bytes = base64.b64decode(req.get("input", ""))
        try:
            proc = subprocess.Popen(
                req["argv"], cwd=req.get("cwd") or None, env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL if req.get("quiet_err") else subprocess.PIPE,
                start_new_session=True)
        except OSError as e:
            send(conn, lock, {"err": base64.b64encode(str(e).encode()).decode()})
            send(conn, lock, {"exit": 127, "signal": 0})
            return
        with children_lock:
            children.add(proc)
        send(conn, lock, {"pid": proc.pid})

        def feed():
            try:
                if stdin_bytes:
                    proc.stdin.write(stdin_bytes)
                proc.stdin.close()
            except OSError:
                pass

        def pump(stream, key):
            while True:
                chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
                if not chunk:
                    return
                send(conn, lock, {key: base64.b64encode(chunk).decode()})

        threads = [threading.Thread(target=feed, daemon=True),
                   threading.Thread(target=pump, args=(proc.stdout, "out"), daemon=True)]
        if proc.stderr:
            threads.append(threading.Thread(target=pump, args=(proc.stderr, "err"), daemon=True))
        for t in threads:
            t.start()

        def commands():
            # kill requests; the end of the connection stops the program
            try:
                for raw in reader:
                    msg = json.loads(raw)
                    if "kill" in msg and proc.poll() is None:
                        try:
                            os.kill(proc.pid, int(msg["kill"]))
                        except OSError:
                            pass
            except (OSError, ValueError):
                pass
            stop_group(proc)

        threading.Thread(target=commands, daemon=True).start()
        code = proc.wait()
        for t in threads[1:]:
            t.join(10)
        if code < 0:
            send(conn, lock, {"exit": -1, "signal": -code})
        else:
            send(conn, lock, {"exit": code, "signal": 0})
        with children_lock:
            children.discard(proc)
        # The client closes; waiting for it keeps the last message from being cut off.
        conn.settimeout(600)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def run(port_file):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)

    def shutdown(*_):
        with children_lock:
            procs = list(children)
        for p in procs:
            stop_group(p)
        os._exit(0)

    signal.signal(signal.SIGTERM, shutdown)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (srv.getsockname()[1], os.getpid()))
    os.replace(tmp, port_file)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "start":
        port_file, log_file = sys.argv[2], sys.argv[3]
        stop(port_file)
        try:
            os.remove(port_file)
        except FileNotFoundError:
            pass
        pid = os.fork()
        if pid == 0:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            fd = os.open(log_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            try:
                run(port_file)
            finally:
                os._exit(1)
        os.waitpid(pid, 0)
        for _ in range(200):
            if os.path.exists(port_file):
                print("host service: " + open(port_file).read().strip())
                return 0
            time.sleep(0.05)
        print("host service did not start", file=sys.stderr)
        return 1
    if len(sys.argv) >= 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


def stop(port_file):
    try:
        pid = int(open(port_file).read().split()[1])
    except (OSError, IndexError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except OSError:
            break
        time.sleep(0.05)
    try:
        os.remove(port_file)
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
