#!/usr/bin/python3
# ftp_server.py -- FTP test server on 127.0.0.1 (pyftpdlib), optionally with explicit TLS.
#
# Prints the port it listens on as its first line of output, then serves until terminated.
# Every command it receives is appended to --log (the password masked), so that tests can see
# which files were stored, deleted or listed.
import argparse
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

    class Logged(base):
        def pre_process_command(self, line, cmd, arg):
            if log_path:
                text = "PASS ******" if cmd == "PASS" else line
                with open(log_path, "a", encoding="utf-8", errors="replace") as f:
                    f.write(text + "\n")
            return super().pre_process_command(line, cmd, arg)

        def on_file_received(self, file):
            # Logged with its path below the FTP home, whatever folder the client stood in.
            if log_path:
                home = self.authorizer.get_home_dir(self.username)
                rel = "/" + os.path.relpath(os.path.realpath(file), os.path.realpath(home))
                with open(log_path, "a", encoding="utf-8", errors="replace") as f:
                    f.write("STORED " + rel + "\n")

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
