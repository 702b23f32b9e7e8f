#!/usr/bin/python3
"""http_server.py -- the local HTTP/HTTPS server of the tests, with scriptable faults per path.

Serves the files below --root (request paths URL-decoded). Binds 127.0.0.1 on a port the system
chooses and prints "PORT <n>" on stdout once it listens. The test drives it through --state:
  faults.tsv    lines "<path>\t<fault>\t<body file>", re-read on every request; <path> matches the
                request path as received (escapes intact) or decoded; an empty fault serves the
                body file (or the file below root) normally.
  requests.log  appended before each reply: "REQ <connection> <raw path>", "H <name>: <value>"
                for each header, then "END".
Faults: 404, 500, 302, cut (announce the length, send half, close), stall (headers and a little,
then nothing), drip (2 bytes a second), throttle (about 20 KB/s), 404stall (a 404 whose announced body stalls after a little), empty (200, no body), slow (the body in small pieces with pauses), chunked (no
announced length), setcookie (normal reply that sets a cookie), endless (200 without a length, the
body never ends), endlesslength (200 announcing a length of 1 TB, the body never ends), bigheader
(200 whose header holds a 10 MiB line), cut80 (like cut, at 80 % of the body), norange (a server
that ignores Range), newetag (the validator changes on every request), badrange (a range request is
answered 206 with the whole body, labelled as such).
Packages (files ending in ".zip") are served with a strong ETag and Last-Modified, and a
"Range: bytes=N-" request for one is answered 206 with the rest when its If-Range (if any) still
matches; other files come without validators, as before. sent.log gets "SENT <raw path> <status>
<body bytes>" after each reply to a file.
"""

import argparse
import http.server
import itertools
import os
import shutil
import socketserver
import ssl
import sys
import threading
import time
import email.utils
import re
import urllib.parse
import warnings

FILLER_SIZE = 200000

_log_lock = threading.Lock()
_conn_ids = itertools.count(1)
_etag_serial = itertools.count(1)


def filler():
    return bytes((i * 7 + 3) & 0xFF for i in range(FILLER_SIZE))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestrunTestServer/1"
    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def log_message(self, fmt, *args):  # keep the tests' output clean
        pass

    def _record(self):
        lines = ["REQ %d %s" % (self.conn_id, self.path)]
        for name, value in self.headers.items():
            lines.append("H %s: %s" % (name, value))
        lines.append("END")
        with _log_lock:
            with open(os.path.join(self.server.state, "requests.log"), "a", encoding="utf-8",
                      errors="surrogateescape") as f:
                f.write("\n".join(lines) + "\n")

    def _lookup(self, raw, decoded):
        try:
            with open(os.path.join(self.server.state, "faults.tsv"), encoding="utf-8",
                      errors="surrogateescape") as f:
                rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        except FileNotFoundError:
            return "", ""
        fault, body = "", ""
        for row in rows:
            row += [""] * (3 - len(row))
            if row[0] in (raw, decoded):
                fault = row[1] or fault
                body = row[2] or body
        return fault, body

    def _local_file(self, decoded_bytes):
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, os.fsdecode(decoded_bytes).lstrip("/")))
        if full != root and not full.startswith(root + os.sep):
            return None
        return full if os.path.isfile(full) else None

    def _status(self, code, text, extra=None):
        body = ("%d %s\n" % (code, text)).encode()
        self.send_response(code, text)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self._record()
        raw = self.path.split("?", 1)[0]
        decoded_bytes = urllib.parse.unquote_to_bytes(raw)
        decoded = os.fsdecode(decoded_bytes)
        fault, body_file = self._lookup(raw, decoded)

        if fault == "404":
            return self._status(404, "Not Found")
        if fault == "500":
            return self._status(500, "Internal Server Error")
        if fault == "302":
            return self._status(302, "Found", {"Location": "/moved" + raw})
        if fault in ("endless", "endlesslength"):
            return self._endless(fault == "endlesslength")
        if fault == "bigheader":
            self.send_response(200, "OK")
            self.send_header("X-Padding", "a" * (10 << 20))
            self.send_header("Content-Length", "0")
            try:
                self.end_headers()
            except OSError:
                pass  # the client gave up on it, as it should
            self.close_connection = True
            return
        if fault == "404stall":
            self.send_response(404, "Not Found")
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(FILLER_SIZE))
            self.end_headers()
            return self._stall(b"<html>")

        if body_file:
            with open(body_file, "rb") as f:
                data = f.read()
        else:
            local = self._local_file(decoded_bytes)
            if local is None:
                if fault in ("cut", "stall", "slow", "chunked", "drip", "throttle"):
                    data = filler()
                elif fault == "empty":
                    data = b""
                else:
                    return self._status(404, "Not Found")
            elif fault in ("", "setcookie", "norange", "newetag", "badrange", "cut", "cut80", "throttle"):
                return self._send_file(local, fault)
            else:
                with open(local, "rb") as f:
                    data = f.read()
        if fault == "empty":
            data = b""

        self.send_response(200, "OK")
        self.send_header("Content-Type", "application/octet-stream")
        if fault == "setcookie":
            self.send_header("Set-Cookie", "kestrun_test=crumb; Path=/")
        if fault == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 8192):
                piece = data[i:i + 8192]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if fault == "cut":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self._drop()
            return
        if fault == "stall":
            return self._stall(data[: min(len(data), 100)])
        if fault == "drip":
            return self._pace(data, 2, 1.0)
        if fault == "throttle":
            return self._pace(data, 2048, 0.1)
        if fault == "slow":
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
                self.wfile.flush()
                time.sleep(0.05)
            return
        self.wfile.write(data)

    def _send_file(self, local, fault):
        # Streamed from disk, so that large files (benchmarks) cost the server no memory.
        st = os.stat(local)
        size = st.st_size
        etag = '"%x-%x"' % (st.st_mtime_ns, size)
        if fault == "newetag":
            etag = '"%x-%x-%d"' % (st.st_mtime_ns, size, next(_etag_serial))
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        package = local.endswith(".zip")
        start = 0
        wanted = package and re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", "").strip())
        if_range = self.headers.get("If-Range")
        if wanted and fault != "norange" and (if_range is None or if_range in (etag, modified)):
            start = int(wanted.group(1))
            if start >= size:
                return self._status(416, "Range Not Satisfiable", {"Content-Range": "bytes */%d" % size})
        length = size - start
        if wanted and fault == "badrange":
            self.send_response(206, "Partial Content")
            self.send_header("Content-Range", "bytes 0-%d/%d" % (size - 1, size))
            start, length = 0, size
        elif start:
            self.send_response(206, "Partial Content")
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            self.send_response(200, "OK")
        self.send_header("Content-Type", "application/octet-stream")
        if package:
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", modified)
            if fault != "norange":
                self.send_header("Accept-Ranges", "bytes")
        if fault == "setcookie":
            self.send_header("Set-Cookie", "kestrun_test=crumb; Path=/")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return
        # "cut" and "cut80" end the connection part way through what this reply announced.
        send = length
        if fault in ("cut", "cut80"):
            send = length // 2 if fault == "cut" else length * 4 // 5
        sent = 0
        block = 2048 if fault == "throttle" else 1 << 20
        try:
            with open(local, "rb") as f:
                f.seek(start)
                while sent < send and not self.server.stopping:
                    piece = f.read(min(block, send - sent))
                    if not piece:
                        break
                    self.wfile.write(piece)
                    sent += len(piece)
                    if fault == "throttle":
                        self.wfile.flush()
                        time.sleep(0.1)
            self.wfile.flush()
        except OSError:
            pass  # the client hung up
        with _log_lock:
            with open(os.path.join(self.server.state, "sent.log"), "a", encoding="utf-8",
                      errors="surrogateescape") as f:
                f.write("SENT %s %d %d\n" % (self.path, 206 if (start or fault == "badrange" and wanted) else 200,
                                             sent))
        if send < length:
            self.close_connection = True
            self._drop()

    def _pace(self, data, piece, pause):
        try:
            for i in range(0, len(data), piece):
                if self.server.stopping:
                    break
                self.wfile.write(data[i:i + piece])
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass  # the client hung up
        self.close_connection = True

    def _endless(self, announce):
        self.send_response(200, "OK")
        self.send_header("Content-Type", "application/octet-stream")
        if announce:
            self.send_header("Content-Length", str(1 << 40))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = filler()[:65536]
        try:
            while not self.server.stopping:
                self.wfile.write(piece)
        except OSError:
            pass  # the client hung up, as it should

    def _stall(self, first):
        self.wfile.write(first)
        self.wfile.flush()
        while not self.server.stopping:
            time.sleep(0.1)
        self.close_connection = True

    def _drop(self):
        # Close without a TLS close_notify, as a broken connection would.
        try:
            self.connection.shutdown(2)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    stopping = False
    tls_context = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client that never
        # completes it cannot block the accept loop.
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass  # broken connections are part of the tests


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--tls-max", default="")
    args = p.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.state = args.state
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls_max:
            version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                       "1.2": ssl.TLSVersion.TLSv1_2}[args.tls_max]
            warnings.simplefilter("ignore", DeprecationWarning)
            # Old protocol versions need the lowest security level to be offered at all.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = version
        server.tls_context = ctx

    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True


if __name__ == "__main__":
    main()
