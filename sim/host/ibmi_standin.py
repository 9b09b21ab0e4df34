#!/usr/bin/python3
"""Stand-in for the IBM i host in tests and the demo: the host servers (port mapper,
sign-on, data queues, remote command / program call; with --tls-cert also the secure ones,
the same data streams over TLS), the FTP host when its half is present, and a control port
through which a test acts as the host application.

Once everything listens it prints one JSON line with the ports and runs until SIGTERM,
SIGINT, or the end of a piped stdin (its parent has gone)."""

import argparse
import json
import logging
import os
import signal
import socketserver
import stat
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Runs straight from the source tree, which stays free of bytecode caches.
sys.dont_write_bytecode = True

from hostobjects import Catalogue, HostError, QueueStore  # noqa: E402
from hostservers import FAULTS, HostState, start_servers, tls_context  # noqa: E402

ALWAYS_USERS = {"UAPTF": "QZVRN4"}  # the update folder's user exists on every host
DEFAULT_USERS = {"KESTRELO": "SECRET1"}


class ControlHandler(socketserver.StreamRequestHandler):
    """One JSON object per line in, one per line out: {"ok": true, ...} or
    {"ok": false, "error": "..."}."""

    state = None
    ftp = None  # the FTP half, once it listens

    def handle(self):
        for line in self.rfile:
            try:
                answer = self.answer(json.loads(line))
            except HostError as e:
                answer = {"ok": False, "error": str(e), "id": e.message_id}
            except (ValueError, KeyError, TypeError) as e:
                answer = {"ok": False, "error": f"bad request: {e}"}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()

    def answer(self, request):
        state = self.state
        op = request["op"]
        if op == "write":
            state.queues.write(request["library"].upper(), request["queue"].upper(),
                               bytes.fromhex(request["hex"]))
            return {"ok": True}
        if op == "read":
            entry = state.queues.read(request["library"].upper(), request["queue"].upper(),
                                      max(0, int(request["timeout_ms"])) / 1000.0)
            return {"ok": True, "hex": None if entry is None else entry.hex()}
        if op == "queues":
            return {"ok": True, "queues": state.queues.listing()}
        if op == "waiting":
            return {"ok": True, "waiting": state.queues.waiting()}
        if op == "fault":
            # The FTP half's own faults go to it; the rest belong to the host servers.
            if self.ftp and request["mode"] in self.ftp.known_faults:
                self.ftp.set_fault(request["mode"], bool(request["on"]))
            else:
                state.set_fault(request["mode"], bool(request["on"]))
            return {"ok": True}
        if op == "faults":
            faults = [m for m in FAULTS if state.fault(m)]
            if self.ftp:
                faults += [m for m in self.ftp.known_faults if self.ftp.fault(m)]
            return {"ok": True, "faults": faults}
        raise ValueError(f"unknown op {op}")


class ControlListener(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_users(values):
    users = dict(ALWAYS_USERS)
    if not values:
        users.update(DEFAULT_USERS)
    for value in values or []:
        name, sep, password = value.partition(":")
        if not sep or not name:
            raise SystemExit(f"--user wants NAME:PASSWORD, not {value!r}")
        users[name.upper()] = password
    return users


def start_ftp(users, state_dir, refuse_commands, port, tls=None, wire_log=False):
    """The FTP half, when its module is present; None otherwise."""
    if not os.path.exists(os.path.join(HERE, "ftp_standin.py")):
        return None
    import ftp_standin
    return ftp_standin.start("127.0.0.1", port, users, state_dir, refuse_commands, tls,
                             wire_log)


def watch_parent(stop):
    # Only a pipe says anything about the parent: /dev/null or a terminal would end us at
    # once or never.
    try:
        if not stat.S_ISFIFO(os.fstat(0).st_mode):
            return
    except OSError:
        return

    def wait_for_eof():
        while os.read(0, 4096):
            pass
        stop.set()

    threading.Thread(target=wait_for_eof, daemon=True).start()


def main():
    # The FTP library logs every command at INFO; only trouble belongs on stderr.
    logging.basicConfig(level=logging.WARNING)
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--port-mapper-port", type=int, default=0)
    parser.add_argument("--ftp-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--password-level", type=int, choices=(0, 1, 2, 3), default=2)
    parser.add_argument("--user", action="append", metavar="NAME:PASSWORD")
    parser.add_argument("--catalogue", default=os.path.join(HERE, "catalogue.txt"))
    parser.add_argument("--refuse-command", action="append", default=[], metavar="TEXT")
    parser.add_argument("--ftp-tls-cert", metavar="PEM", help="FTP over TLS with this certificate")
    parser.add_argument("--ftp-tls-key", metavar="KEY")
    parser.add_argument("--ftp-tls-required", action="store_true",
                        help="the FTP host takes no log-on and no data connection in the clear")
    parser.add_argument("--tls-cert", metavar="PEM",
                        help="the secure host servers too, with this certificate (chain)")
    parser.add_argument("--tls-key", metavar="KEY")
    parser.add_argument("--ftp-wire-log", action="store_true",
                        help="keep the bytes FTP clients send in STATE_DIR/ftp-wire.log")
    args = parser.parse_args()
    if bool(args.ftp_tls_cert) != bool(args.ftp_tls_key) or (
            args.ftp_tls_required and not args.ftp_tls_cert):
        parser.error("--ftp-tls-cert and --ftp-tls-key go together, and --ftp-tls-required "
                     "needs them")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    try:
        host_tls = tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
    except (OSError, ValueError) as e:
        parser.error(f"the secure host servers cannot use {args.tls_cert}: {e}")
    ftp_tls = (dict(cert=args.ftp_tls_cert, key=args.ftp_tls_key, required=args.ftp_tls_required)
               if args.ftp_tls_cert else None)

    os.makedirs(args.state_dir, exist_ok=True)
    users = parse_users(args.user)
    queues = QueueStore()
    state = HostState(users, args.password_level, queues, Catalogue.from_file(args.catalogue),
                      args.state_dir, args.refuse_command)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    watch_parent(stop)

    listeners = start_servers(state, args.port_mapper_port, host_tls)
    ftp = start_ftp(users, args.state_dir, args.refuse_command, args.ftp_port, ftp_tls,
                    args.ftp_wire_log)
    control = ControlListener(("127.0.0.1", args.control_port),
                              type("Control", (ControlHandler,), {"state": state, "ftp": ftp}))
    threading.Thread(target=control.serve_forever, args=(0.05,), daemon=True).start()

    ports = {name: listener.server_address[1] for name, listener in listeners.items()}
    ports["control"] = control.server_address[1]
    ports["ftp"] = ftp.port if ftp else 0
    print(json.dumps(ports), flush=True)

    stop.wait()
    queues.stop()
    for listener in list(listeners.values()) + [control]:
        listener.shutdown()
        listener.server_close()
    if ftp:
        ftp.stop()


if __name__ == "__main__":
    main()
