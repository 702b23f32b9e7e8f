#!/usr/bin/python3
# ftp_server.py -- FTP test server on 127.0.0.1 (pyftpdlib), optionally with explicit TLS.
#
# Prints the port it listens on as its first line of output, then serves until terminated.
# Every command it receives is appended to --log (the password masked), so that tests can see
# which files were stored, deleted or listed, and "STORED <path>" whenever a file comes to lie
# under a name that is not one of the publisher's temporary names (".kestrun-*.tmp"), by an
# upload or by a rename.
import argparse
import errno
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--require-tls", action="store_true")
    ap.add_argument("--no-mlsd", action="store_true",
                    help="answer MLSD with 500 and announce no MLST, like servers that only know LIST")
    ap.add_argument("--stall-retr", action="store_true",
                    help="open the data connection of RETR but never send a byte")
    ap.add_argument("--echo-pass", action="store_true",
                    help="refuse every login, echoing the password in swapped letter case")
    ap.add_argument("--refuse", default="",
                    help="refuse the first upload or rename whose target has this name (553)")
    ap.add_argument("--refuse-times", type=int, default=1, help="... so many times")
    ap.add_argument("--disk-full-at", type=int, default=0,
                    help="the Nth upload (from 1) meets a full disk after 64 KiB: the data connection "
                         "closes and the reply is 451, once")
    args = ap.parse_args()

    logging.basicConfig(level=logging.CRITICAL)

    base = FTPHandler
    if args.cert:
        from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler

        # pyftpdlib 1.5.7 never reads while a server-side handshake is pending on a data
        # connection that only sends (LIST, RETR), so the client's hello is never answered.
        class DTP(TLS_DTPHandler):
            def readable(self):
                return self._ssl_accepting or super().readable()

        class Handler(TLS_FTPHandler):
            dtp_handler = DTP

            def readable(self):
                return self._ssl_accepting or super().readable()

        Handler.certfile = args.cert
        Handler.keyfile = args.key
        Handler.tls_control_required = args.require_tls
        Handler.tls_data_required = args.require_tls
        base = Handler

    log_path = args.log
    faults = {"refuse": args.refuse, "refusals": args.refuse_times, "stor": 0}

    def refused(path):
        if not faults["refuse"] or os.path.basename(path) != faults["refuse"] or faults["refusals"] <= 0:
            return False
        faults["refusals"] -= 1
        return True

    def is_temporary(path):
        name = os.path.basename(path)
        return name.startswith(".kestrun-") and name.endswith(".tmp")

    class FillingFile:
        """A file written as on a disk that fills after 64 KiB."""

        def __init__(self, f):
            self._f = f
            self._left = 64 * 1024

        def write(self, data):
            if len(data) > self._left:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            self._left -= len(data)
            return self._f.write(data)

        def __getattr__(self, name):
            return getattr(self._f, name)

    dtp_base = base.dtp_handler

    class DTP(dtp_base):
        def handle_error(self):
            # As vsftpd answers when writing the received data fails.
            try:
                raise
            except OSError as err:
                # pyftpdlib wraps the write's error in one of its own.
                cause = err.args[0] if err.args and isinstance(err.args[0], OSError) else err
                if cause.errno == errno.ENOSPC:
                    self._resp = ("451 Failure writing to local file.", logging.warning)
                    self.close()
                    return
            except Exception:
                pass
            super().handle_error()

    class Logged(base):
        dtp_handler = DTP

        def _log(self, text):
            if log_path:
                with open(log_path, "a", encoding="utf-8", errors="replace") as f:
                    f.write(text + "\n")

        def _rel(self, path):
            home = self.authorizer.get_home_dir(self.username)
            return "/" + os.path.relpath(os.path.realpath(path), os.path.realpath(home))

        def ftp_STOR(self, file, mode="w"):
            if refused(file):
                self.respond("553 Could not create file.")
                return None
            faults["stor"] += 1
            result = super().ftp_STOR(file, mode)
            if result and faults["stor"] == args.disk_full_at:
                if self.data_channel is not None and self.data_channel.file_obj is not None:
                    self.data_channel.file_obj = FillingFile(self.data_channel.file_obj)
                elif getattr(self, "_in_dtp_queue", None):
                    fd, cmd = self._in_dtp_queue
                    self._in_dtp_queue = (FillingFile(fd), cmd)
            return result

        def ftp_RNTO(self, path):
            if refused(path):
                self._rnfr = None
                self.respond("553 Could not create file.")
                return None
            result = super().ftp_RNTO(path)
            if result and not is_temporary(path):
                self._log("STORED " + self._rel(path))
            return result

        def pre_process_command(self, line, cmd, arg):
            if log_path:
                text = "PASS ******" if cmd == "PASS" else line
                with open(log_path, "a", encoding="utf-8", errors="replace") as f:
                    f.write(text + "\n")
            return super().pre_process_command(line, cmd, arg)

        def on_file_received(self, file):
            # Logged with its path below the FTP home, whatever folder the client stood in.
            if not is_temporary(file):
                self._log("STORED " + self._rel(file))

    handler = Logged
    if args.no_mlsd:
        handler.proto_cmds = {k: v for k, v in base.proto_cmds.items() if k not in ("MLSD", "MLST")}

    if args.stall_retr:
        def ftp_RETR(self, file):
            # Opens the data connection (150) and then says nothing more.
            self.respond("150 File status okay. About to open data connection.")
        handler.ftp_RETR = ftp_RETR

    if args.echo_pass:
        def ftp_PASS(self, line):
            # As careless servers do: the refused password comes back inside the reply.
            self.respond("530 Login incorrect for PASS %s." % line.swapcase())
        handler.ftp_PASS = ftp_PASS

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.banner = "kestrun test ftp"
    handler.auth_failed_timeout = 0  # a refused login answers at once

    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.socket.getsockname()[1], flush=True)
    try:
        server.serve_forever(handle_exit=True)
    finally:
        server.close_all()


if __name__ == "__main__":
    sys.exit(main())
