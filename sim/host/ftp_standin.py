"""The IBM i host's FTP server as tests and the demo meet it: user profiles, the library folders,
the RCMD verb, the receipt folder with its fixed-column listing, and the update folder.

Used in-process by the stand-in's launcher (start()), or on its own:
  python3 ftp_standin.py --state-dir DIR --port 0 --user NAME:PASS ... --refuse-command TEXT
                        [--fault MODE ...] [--tls-cert PEM --tls-key KEY [--tls-required]]
                        [--wire-log]
which prints {"ftp": PORT} as one JSON line once it listens and stops on SIGTERM.

With a certificate it speaks FTP over TLS (AUTH TLS, PBSZ, PROT); --tls-required refuses a
log-on and a data connection in the clear. Every session's commands and replies go to
STATE_DIR/ftp-session.log as the server saw them ("C tls USER X", "C clear AUTH TLS",
"S 234 ..."), the password masked; with --wire-log the port is a relay that also keeps every
byte the clients sent, as it crossed the wire, in STATE_DIR/ftp-wire.log.
"""

import argparse
import io
import json
import logging
import os
import shutil
import signal
import socket
import sys
import threading
import time

from pyftpdlib.authorizers import AuthenticationFailed
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FileProducer, FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

LIBRARIES = ("ZIRUVUZ", "CODATA1", "QGPL")
RECEIPT_FOLDER = "Kestrelon/ProdData/Receipt"
UPDATE_FOLDER = "QIBM/ProdData/HTTP/Public/HTTPSVR/HTML"
# The update host's own account: the programs carry it built in, so every stand-in knows it.
UPDATE_USER = ("UAPTF", "QZVRN4")
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftpdata")
# Faults a test can switch on while the server runs (through the stand-in's control port).
# truncate-downloads: RETR sends the first half of a file and reports success, while SIZE
# still gives the whole, as a host whose connection breaks off quietly would.
# flood-listings: LIST sends the folder's entries followed by made-up receipts, FLOOD_BYTES
# in all, as a folder that has run wild would.
# refuse-size: SIZE is answered 502, as by a server without the command; with
# truncate-downloads nothing then tells a half file from a whole one but the listing.
# refuse-listings: LIST is answered 502.
# unix-listings: LIST lines come as a Unix server writes them ("-rw-r--r-- 1 owner group
# size Mon DD HH:MM name") instead of the host's fixed columns.
FAULTS = ("truncate-downloads", "flood-listings", "refuse-size", "refuse-listings",
          "unix-listings")
FLOOD_BYTES = 8 << 20


def listing_line(owner, size, mtime, kind, name):
    """One entry of the host's detailed listing. Readers cut it by column: size in 11-21,
    date in 22-30, time in 31-39, the name from 52 on; so every field has a fixed width."""
    stamp = time.localtime(mtime)
    return "%-10.10s%11d %s %s %-11s%s" % (owner, size, time.strftime("%m/%d/%y", stamp),
                                          time.strftime("%H:%M:%S", stamp), kind, name)


class HostFolders(AbstractedFS):
    """The integrated file system as the host shows it: names match without regard to case,
    and listings come in the host's fixed columns."""

    def ftp2fs(self, ftppath):
        return self._match_case(super().ftp2fs(ftppath))

    def _match_case(self, path):
        root = os.path.normpath(self.root)
        if path == root or not path.startswith(root + os.sep):
            return path
        current = root
        for part in path[len(root) + 1:].split(os.sep):
            candidate = os.path.join(current, part)
            if not os.path.lexists(candidate) and os.path.isdir(current):
                for name in os.listdir(current):
                    if name.upper() == part.upper():
                        candidate = os.path.join(current, name)
                        break
            current = candidate
        return current

    # The library's chdir moves the whole process, which the launcher's other servers share.
    def chdir(self, path):
        if not os.path.isdir(path):
            raise OSError(2, "Specified directory does not exist or cannot be accessed")
        self.cwd = self.fs2ftp(path)

    def format_list(self, basedir, listing, ignore_err=True):
        if "unix-listings" in self.cmd_channel.faults:
            yield from super().format_list(basedir, listing, ignore_err)
            return
        owner = (self.cmd_channel.username or "QSYS").upper()
        for name in listing:
            try:
                st = os.stat(os.path.join(basedir, name))
            except OSError:
                if ignore_err:
                    continue
                raise
            isdir = os.path.isdir(os.path.join(basedir, name))
            line = listing_line(owner, 0 if isdir else st.st_size, st.st_mtime,
                                "*DIR" if isdir else "*STMF", name + "/" if isdir else name)
            yield (line + "\r\n").encode("utf8", self.cmd_channel.unicode_errors)
        if "flood-listings" in self.cmd_channel.faults:
            yield from self._flood(owner)

    @staticmethod
    def _flood(owner):
        stamp = time.time()
        sent, number = 0, 0
        while sent < FLOOD_BYTES:
            number += 1
            line = listing_line(owner, 100, stamp, "*STMF", "F%07d.rcp" % number) + "\r\n"
            line = line.encode()
            sent += len(line)
            yield line


class HostProfiles:
    """User profiles with passwords; profile names are upper case on the host, so a log-on
    matches them without regard to case."""

    def __init__(self, users, home):
        self.users = {name.upper(): password for name, password in users.items()}
        self.home = home

    def validate_authentication(self, username, password, handler):
        if self.users.get(username.upper()) != password:
            raise AuthenticationFailed("Log on attempt by user %s rejected." % username.upper())

    def get_home_dir(self, username):
        return self.home

    def has_user(self, username):
        return username.upper() in self.users

    def has_perm(self, username, perm, path=None):
        return perm in "elr"

    def get_perms(self, username):
        return "elr"

    def get_msg_login(self, username):
        return "%s logged on." % username.upper()

    def get_msg_quit(self, username):
        return "QUIT subcommand received."

    def impersonate_user(self, username, password):
        pass

    def terminate_impersonation(self, username):
        pass


class HostSession(FTPHandler):
    """One control connection. The class attributes rcmd_log, refuse and faults are set per
    server."""

    proto_cmds = dict(FTPHandler.proto_cmds)
    proto_cmds["RCMD"] = dict(perm=None, auth=True, arg=True,
                              help="Syntax: RCMD <SP> command (run a host command).")
    banner = "Connection will close if idle more than 5 minutes."
    abstracted_fs = HostFolders
    rcmd_log = None
    session_log = None
    refuse = ()
    faults = frozenset()
    _raw_line = b""

    def _record(self, line):
        with open(self.session_log, "a", encoding="utf8", errors="replace") as log:
            log.write(line + "\n")

    # Recorded before the library looks at the command, so a verb it does not know (AUTH on a
    # plain server) is there too, with whether it came over TLS.
    def pre_process_command(self, line, cmd, arg):
        channel = "tls" if getattr(self, "_ssl_established", False) else "clear"
        self._record("C %s %s" % (channel, "PASS ******" if cmd == "PASS" else line))
        return super().pre_process_command(line, cmd, arg)

    def respond(self, resp, *args, **kwargs):
        self._record("S " + resp)
        return super().respond(resp, *args, **kwargs)

    # The command log must hold the bytes as sent; decoding replaces what is not UTF-8.
    def decode(self, raw):
        self._raw_line = raw
        return super().decode(raw)

    def ftp_RCMD(self, line):
        with open(self.rcmd_log, "ab") as log:
            log.write(self._raw_line[len(b"RCMD "):] + b"\n")
        verb = line.split(" ", 1)[0].upper()
        if any(text in line for text in self.refuse):
            self.respond("550 Command %s failed." % verb)
        else:
            self.respond("250 Command %s successful." % verb)

    def ftp_SIZE(self, path):
        if "refuse-size" in self.faults:
            self.respond("502 Command not implemented.")
            return None
        return super().ftp_SIZE(path)

    def ftp_LIST(self, path):
        if "refuse-listings" in self.faults:
            self.respond("502 Command not implemented.")
            return None
        return super().ftp_LIST(path)

    def ftp_RETR(self, file):
        if "truncate-downloads" not in self.faults:
            return super().ftp_RETR(file)
        try:
            with self.run_as_current_user(self.fs.open, file, "rb") as fd:
                data = fd.read()
        except OSError as err:
            self.respond("550 %s." % (err.strerror or str(err)))
            return None
        half = io.BytesIO(data[:len(data) // 2])
        self.push_dtp_data(FileProducer(half, self._current_type), isproducer=True, file=half,
                           cmd="RETR")
        return file

    # The host answers a wrong password at once and in its own words (the library waits and
    # rewrites the text's case).
    def handle_auth_failed(self, msg, password):
        self.respond("530 " + msg)
        self.log("USER '%s' failed login." % self.username)
        self.username = ""


def prepare_tree(root):
    for library in LIBRARIES:
        os.makedirs(os.path.join(root, "QSYS.LIB", library + ".LIB"), exist_ok=True)
    # Samples never replace what a test has put there first.
    for sample, folder in (("Receipt", RECEIPT_FOLDER), ("Update", UPDATE_FOLDER)):
        target = os.path.join(root, folder)
        os.makedirs(target, exist_ok=True)
        source = os.path.join(SAMPLES, sample)
        for name in sorted(os.listdir(source)):
            if not os.path.exists(os.path.join(target, name)):
                shutil.copy2(os.path.join(source, name), os.path.join(target, name))


def secure_session(base, cert, key, required):
    """The session class speaking FTP over TLS with the certificate and key given."""
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

    class SecureData(TLS_DTPHandler):
        # curl starts TLS on a passive data connection as soon as it is made, before the
        # command that uses it; the library takes that early hello for a client that left and
        # closes the connection.
        def readable(self):
            return True if self._ssl_accepting else super().readable()

    proto_cmds = dict(TLS_FTPHandler.proto_cmds)
    proto_cmds.update(base.proto_cmds)
    return type("SecureSession", (base, TLS_FTPHandler), dict(
        proto_cmds=proto_cmds, dtp_handler=SecureData, certfile=cert, keyfile=key,
        ssl_context=None, tls_control_required=required, tls_data_required=required))


class WireTap:
    """A relay in front of the FTP port that keeps the bytes clients send as they cross the
    wire: what a listener on the network would read of the control connection."""

    def __init__(self, host, port, target, log_path):
        self._target = target
        self._log_path = log_path
        self._lock = threading.Lock()
        self._listener = socket.create_server((host, port))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._accept, name="ftp-wire-tap", daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            try:
                server = socket.create_connection(self._target, timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            for source, sink, logged in ((client, server, True), (server, client, False)):
                threading.Thread(target=self._pump, args=(source, sink, logged),
                                 daemon=True).start()
        self._listener.close()

    def _pump(self, source, sink, logged):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if logged:
                    with self._lock, open(self._log_path, "ab") as log:
                        log.write(data)
                sink.sendall(data)
        except OSError:
            pass
        # The far side sees the end as soon as this side has ended.
        for sock, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
            try:
                sock.shutdown(how)
            except OSError:
                pass

    def stop(self):
        self._stopping.set()
        self._thread.join(5)


class FtpStandIn:
    known_faults = FAULTS

    def __init__(self, host, port, users, state_dir, refuse_commands, tls=None,
                 wire_log=False):
        root = os.path.realpath(os.path.join(state_dir, "ftproot"))
        prepare_tree(root)
        profiles = dict(users)
        if not any(name.upper() == UPDATE_USER[0] for name in profiles):
            profiles[UPDATE_USER[0]] = UPDATE_USER[1]
        # One set for every session of this server, so a fault switched on reaches them all.
        self._faults = set()
        handler = type("Session", (HostSession,), dict(
            authorizer=HostProfiles(profiles, root),
            rcmd_log=os.path.join(state_dir, "rcmd.log"),
            session_log=os.path.join(state_dir, "ftp-session.log"),
            refuse=tuple(refuse_commands),
            faults=self._faults))
        if tls:
            handler = secure_session(handler, tls["cert"], tls["key"], tls.get("required", False))
            handler.get_ssl_context()  # a certificate that does not load stops the start
        self._ioloop = IOLoop()
        self._server = FTPServer((host, 0 if wire_log else port), handler, ioloop=self._ioloop)
        self.port = self._server.address[1]
        self._tap = None
        if wire_log:
            self._tap = WireTap(host, port, (host, self.port),
                                os.path.join(state_dir, "ftp-wire.log"))
            self.port = self._tap.port
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="ftp-standin", daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            while not self._stopping.is_set():
                self._ioloop.loop(timeout=0.1, blocking=False)
        finally:
            self._server.close_all()

    def set_fault(self, mode, on):
        if mode not in FAULTS:
            raise ValueError(f"unknown fault {mode}")
        (self._faults.add if on else self._faults.discard)(mode)

    def fault(self, mode):
        return mode in self._faults

    def stop(self):
        if self._tap:
            self._tap.stop()
        self._stopping.set()
        self._thread.join(5)


def start(host, port, users, state_dir, refuse_commands, tls=None, wire_log=False):
    """tls: None for plain FTP, else {"cert": PEM, "key": KEY, "required": bool}."""
    return FtpStandIn(host, port, users, state_dir, refuse_commands, tls, wire_log)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASS")
    parser.add_argument("--refuse-command", action="append", default=[], metavar="TEXT")
    parser.add_argument("--fault", action="append", default=[], choices=FAULTS,
                        help="switched on from the start (see FAULTS)")
    parser.add_argument("--tls-cert", metavar="PEM",
                        help="speak FTP over TLS with this certificate")
    parser.add_argument("--tls-key", metavar="KEY")
    parser.add_argument("--tls-required", action="store_true",
                        help="no log-on and no data connection in the clear")
    parser.add_argument("--wire-log", action="store_true",
                        help="keep the bytes clients send in STATE_DIR/ftp-wire.log")
    parser.add_argument("--verbose", action="store_true", help="log every command on stderr")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key) or (args.tls_required and not args.tls_cert):
        parser.error("--tls-cert and --tls-key go together, and --tls-required needs them")
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="ftp-standin: %(message)s")
    users = dict(entry.split(":", 1) for entry in args.user)

    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    tls = (dict(cert=args.tls_cert, key=args.tls_key, required=args.tls_required)
           if args.tls_cert else None)
    server = start(args.host, args.port, users, args.state_dir, args.refuse_command, tls,
                   args.wire_log)
    for mode in args.fault:
        server.set_fault(mode, True)
    print(json.dumps({"ftp": server.port}), flush=True)
    while not stopped.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
