"""The stand-in's host servers on 127.0.0.1: the server port mapper, the sign-on server,
the data queue server and the remote command / program call server, with the faults a
test can switch on while they run. With a certificate, the secure servers as well: the same
data streams inside TLS, on ports of their own that the port mapper gives for the "-s"
names."""

import datetime
import os
import select
import socket
import socketserver
import ssl
import struct
import threading

import hostwire as w
from hostobjects import HostError, Job, QueueDestroyed

# "map-secure-to-plain": the port mapper gives the plain servers' ports for the secure names,
# as a host set up wrongly would.
FAULTS = ("refuse-connections", "drop-connections", "refuse-signon", "map-secure-to-plain")

# Sign-on return codes a client maps to its messages.
RC_USER_UNKNOWN = 0x00020001
RC_USER_DISABLED = 0x00020002
RC_PASSWORD_INCORRECT = 0x0003000B
RC_REQUEST_NOT_VALID = 0x0001000B

SERVER_VERSION = 0x00070300  # V7R3M0
SIGNON_LEVEL = 10
COMMAND_LEVEL = 10


class HostState:
    """Everything the servers share."""

    def __init__(self, users, password_level, queues, catalogue, state_dir, refuse_commands):
        self.users = {u.upper(): p for u, p in users.items()}
        self.password_level = password_level
        self.queues = queues
        self.catalogue = catalogue
        self.state_dir = state_dir
        self.refuse_commands = [c.upper() for c in refuse_commands]
        self.ports = {}
        self._faults = set()
        self._lock = threading.Lock()
        self._job = 100000

    def set_fault(self, mode, on):
        if mode not in FAULTS:
            raise ValueError(f"unknown fault {mode}")
        with self._lock:
            (self._faults.add if on else self._faults.discard)(mode)
        if mode == "drop-connections" and on:
            # Readers blocked on a queue read notice too.
            self.queues.wake()

    def fault(self, mode):
        with self._lock:
            return mode in self._faults

    def job_name(self, program, user):
        with self._lock:
            self._job += 1
            number = self._job
        return w.host_text(program, 10) + w.host_text(user, 10) + w.host_text(f"{number:06d}", 6)

    def record_stream(self, server, secure, request_id):
        """One line per data stream a server took: "signon tls 7003". A test reads from it
        what crossed and how."""
        with self._lock:
            with open(os.path.join(self.state_dir, "host-streams.log"), "a",
                      encoding="utf-8") as f:
                f.write(f"{server} {'tls' if secure else 'clear'} {request_id:04X}\n")

    def record_command(self, text):
        with self._lock:
            with open(os.path.join(self.state_dir, "hostcommands.log"), "a",
                      encoding="utf-8") as f:
                f.write(text + "\n")

    def check_password(self, user, substitute, client_seed, server_seed):
        """0 when the substitute proves the user's password, else the sign-on return code."""
        if self.fault("refuse-signon"):
            return RC_USER_DISABLED
        password = self.users.get(user)
        if password is None:
            return RC_USER_UNKNOWN
        if self.password_level >= 2:
            expected = w.sha_substitute(user, password, client_seed, server_seed)
        else:
            expected = w.des_substitute(user, password, client_seed, server_seed)
        return 0 if substitute == expected else RC_PASSWORD_INCORRECT


def server_seed():
    # The host refuses seeds of zero or above X'DFFFFFFFFFFFFFFF'; its own keep to that too.
    seed = bytearray(os.urandom(8))
    seed[0] &= 0x7F
    seed[7] |= 0x01
    return bytes(seed)


class Dropped(Exception):
    """The connection ended, or the stand-in ended it on purpose."""


class Link:
    """One client connection: whole data streams in, replies out under one lock (a waiting
    queue read answers from its own thread)."""

    def __init__(self, sock, state, server="", secure=False):
        self.sock = sock
        self.state = state
        self.server = server
        self.secure = secure
        self.closed = False
        self._send_lock = threading.Lock()

    def receive_exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise Dropped()
            data += chunk
        return bytes(data)

    def receive(self):
        """The next request as (header, whole bytes)."""
        raw = self.receive_exact(w.HEADER_LENGTH)
        if self.state.fault("drop-connections"):
            raise Dropped()
        header = w.Header(raw)
        if header.length < w.HEADER_LENGTH or header.length > 16 * 1024 * 1024:
            raise Dropped()
        data = raw + self.receive_exact(header.length - w.HEADER_LENGTH)
        self.state.record_stream(self.server, self.secure, header.request_id)
        return header, data

    def send(self, data):
        with self._send_lock:
            if not self.closed:
                self.sock.sendall(data)

    def close(self):
        self.closed = True
        self.state.queues.wake()


class HostHandler(socketserver.BaseRequestHandler):
    state = None  # set on the subclass each server builds
    server_name = ""
    tls = None  # the server side's ssl.SSLContext on a secure server

    def handle(self):
        if self.state.fault("refuse-connections"):
            # An immediate reset is the closest a listening socket gets to a refusal.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        sock = self.request
        if self.tls:
            sock = self.start_tls()
            if sock is None:
                return
        link = Link(sock, self.state, self.server_name, self.tls is not None)
        try:
            self.serve(link)
        except (Dropped, OSError):
            pass
        finally:
            link.close()
            if sock is not self.request:
                sock.close()

    def start_tls(self):
        """The handshake, then the plain end of a socket pair whose other end a relay thread
        joins to the TLS connection; None when the handshake failed. One thread does all the
        TLS work, because a waiting queue read answers from a thread of its own while the
        connection's thread reads, and an SSL object takes only one at a time."""
        try:
            # The relay hands on each record as it comes; Nagle would hold the small ones back
            # for the client's delayed acknowledgement.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = self.tls.wrap_socket(self.request, server_side=True,
                                       do_handshake_on_connect=False)
            tls.settimeout(10)
            tls.do_handshake()
        except (ssl.SSLError, OSError):
            return None
        inner, outer = socket.socketpair()
        threading.Thread(target=relay, args=(tls, outer), daemon=True).start()
        return inner

    def serve(self, link):
        raise NotImplementedError


def relay(tls, plain):
    """Moves bytes both ways between a TLS connection and a plain socket until either ends,
    then closes both."""
    tls.setblocking(False)
    plain.setblocking(False)
    to_tls, to_plain = bytearray(), bytearray()
    tls_open = plain_open = True
    try:
        while (tls_open or to_plain) and (plain_open or to_tls):
            readers = ([tls] if tls_open and len(to_plain) < 1 << 20 else []) + (
                [plain] if plain_open and len(to_tls) < 1 << 20 else [])
            writers = ([tls] if to_tls else []) + ([plain] if to_plain else [])
            if not (tls_open and tls.pending()):
                readable, writable, _ = select.select(readers, writers, [], 1.0)
            else:
                readable, writable = [tls], []
            if tls in readable:
                try:
                    chunk = tls.recv(65536)
                    if chunk:
                        to_plain += chunk
                    else:
                        tls_open = False
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except (ssl.SSLError, OSError):
                    tls_open = False
            if plain in readable:
                chunk = plain.recv(65536)
                if chunk:
                    to_tls += chunk
                else:
                    plain_open = False
            if tls in writable:
                try:
                    del to_tls[:tls.send(to_tls)]
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
            if plain in writable:
                del to_plain[:plain.send(to_plain)]
            if not tls_open and not to_plain:
                plain.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        for s in (plain, tls):
            try:
                s.close()
            except OSError:
                pass


# Port mapper ---------------------------------------------------------------------------

SERVICE_NAMES = ("as-signon", "as-dtaq", "as-rmtcmd", "as-file", "as-netprt", "as-database",
                 "as-central", "as-ddm", "as-svrmap")


class PortMapperHandler(HostHandler):
    """The request is the bare service name in ASCII with no terminator: it is complete
    once it names a service, and refused once it cannot become one."""

    def serve(self, link):
        known = SERVICE_NAMES + tuple(n + "-s" for n in SERVICE_NAMES)
        self.request.settimeout(5)
        text = ""
        while text not in known and any(k.startswith(text) for k in known):
            try:
                chunk = self.request.recv(64)
            except socket.timeout:
                break
            if not chunk:
                break
            text += chunk.decode("ascii", errors="replace")
        port = self.state.ports.get(text)
        if text.endswith("-s") and self.state.fault("map-secure-to-plain"):
            port = self.state.ports.get(text[:-2])
        link.send(b"+" + struct.pack(">I", port) if port else b"-" + b"\x00" * 4)


# Sign-on --------------------------------------------------------------------------------

class SignonHandler(HostHandler):
    def serve(self, link):
        client_seed = None
        seed = server_seed()
        while True:
            header, data = link.receive()
            if header.request_id == 0x7003:
                found = w.params(data, 20)
                client_seed = found.get(0x1103, b"")[:8]
                body = (w.u32(0)
                        + w.param(0x1101, w.u32(SERVER_VERSION))
                        + w.param(0x1102, w.u16(SIGNON_LEVEL))
                        + w.param(0x1103, seed)
                        + w.param(0x1119, bytes([self.state.password_level]))
                        + w.param(0x111F, w.u32(37) + self.state.job_name("QZSOSIGN", "QUSER")))
                link.send(w.reply(header, 0xF003, body, template_length=4))
            elif header.request_id == 0x7004:
                link.send(w.reply(header, 0xF004, self.signon_info(data, client_seed, seed),
                                  template_length=4))
            elif header.request_id in (0x7001, 0x7002):
                # The seed exchange and start-up of the other servers work here too.
                seed = start_up(link, header, data, "QZSOSIGN", seed)
                if seed is None:
                    return
            else:
                return  # end of job, or something this host does not offer

    def signon_info(self, data, client_seed, seed):
        # The template byte says which substitute follows: 1 DES (8 bytes), 3 SHA-1 (20).
        found = w.params(data, 21)
        user = w.from_host(found.get(0x1104, b"")).upper()
        substitute = found.get(0x1105)
        if not user or substitute is None or client_seed is None:
            return w.u32(RC_REQUEST_NOT_VALID)
        rc = self.state.check_password(user, substitute, client_seed, seed)
        if rc:
            return w.u32(rc)
        now = _date_time()
        return (w.u32(0)
                + w.param(0x1106, now)
                + w.param(0x1107, now)
                + w.param(0x1109, w.u16(0))
                + w.param(0x110A, w.u16(3))
                + w.param(0x1114, w.u32(37))
                + w.param(0x1104, w.host_text(user, 10)))


def _date_time():
    t = datetime.datetime.now()
    return struct.pack(">HBBBBBB", t.year, t.month, t.day, t.hour, t.minute, t.second, 0)


def start_up(link, header, data, program, seed):
    """Answers the random seed exchange (0x7001) or the start-server request (0x7002) with
    which every host server job begins. Returns the server seed in use, None when the
    start was refused (the reply has gone out)."""
    state = link.state
    if header.request_id == 0x7001:
        link.client_seed = data[20:28]
        seed = server_seed()
        # Header byte 5 of the reply tells the client which substitute to compute.
        body = w.u32(0) + seed
        reply = bytearray(w.reply(header, 0xF001, body, template_length=len(body)))
        reply[5] = state.password_level
        link.send(bytes(reply))
        return seed
    found = w.params(data, 22)
    user = w.from_host(found.get(0x1104, b"")).upper()
    substitute = found.get(0x1105)
    client_seed = getattr(link, "client_seed", None)
    if not user or substitute is None or client_seed is None:
        rc = 0x0001000A
    else:
        rc = state.check_password(user, substitute, client_seed, seed)
    body = w.u32(rc)
    if rc == 0:
        job_name = state.job_name(program, user)
        body += w.param(0x1104, w.host_text(user, 10)) + w.param(0x111F, w.u32(37) + job_name)
        link.user = user
        if hasattr(link, "job"):
            link.job.qualified_name = job_name
    link.send(w.reply(header, 0xF002, body, template_length=4))
    return seed if rc == 0 else None


class JobHandler(HostHandler):
    """A server whose job starts with the seed exchange and the start-server request."""

    program = ""
    server_id = 0

    def serve(self, link):
        seed = None
        while True:
            header, data = link.receive()
            if header.request_id in (0x7001, 0x7002):
                seed = start_up(link, header, data, self.program, seed)
                if seed is None:
                    return
                continue
            if not getattr(link, "user", None) or header.request_id == 0x1FFF:
                return  # nothing before sign-on; 0x1FFF ends the job
            if not self.request_received(link, header, data):
                return


# Data queues ---------------------------------------------------------------------------

DQ_OK = 0xF000
DQ_ERROR = 0xF001
DQ_DESTROYED = 0xF004
DQ_NO_DATA = 0xF006


def _queue_names(data):
    return w.from_host(data[20:30]).upper(), w.from_host(data[30:40]).upper()


def dq_common(header, rc, message=None):
    body = w.u16(rc)
    if message is not None:
        # The message text starts with its 7-character id; the client reads from byte 9.
        body += w.param(0x5003, w.host_text(f"{message.message_id}  {message.text}"))
    return w.reply(header, 0x8002, body, template_length=2)


class DataQueueHandler(JobHandler):
    program = "QZHQSSRV"

    def request_received(self, link, header, data):
        queues = self.state.queues
        kind = header.request_id
        if kind == 0x0000:
            link.send(w.reply(header, 0x8000, w.u16(0) + w.u32(1), template_length=6))
            return True
        name, library = _queue_names(data)
        try:
            if kind == 0x0001:
                max_length, description = queues.attributes(library, name)
                body = (w.u16(0) + w.u32(max_length) + b"\xF0" + b"\xF0" + w.u16(0) + b"\xF0"
                        + w.host_text(description, 50))
                link.send(w.reply(header, 0x8001, body))
            elif kind == 0x0002:
                wait = struct.unpack_from(">i", data, 43)[0]
                peek = data[47] == 0xF1
                if wait == 0:
                    self.answer_read(link, header, library, name, 0, peek)
                else:
                    # A waiting read must not hold up the connection's other requests.
                    threading.Thread(target=self.answer_read, daemon=True,
                                     args=(link, header, library, name, wait, peek)).start()
            elif kind == 0x0003:
                max_length = struct.unpack_from(">i", data, 40)[0]
                queues.create(library, name, max_length, w.from_host(data[50:100]))
                link.send(dq_common(header, DQ_OK))
            elif kind == 0x0004:
                queues.delete(library, name)
                link.send(dq_common(header, DQ_OK))
            elif kind == 0x0005:
                entry = w.params(data, 42).get(0x5001, b"")
                queues.write(library, name, entry)
                link.send(dq_common(header, DQ_OK))
            elif kind == 0x0006:
                queues.clear(library, name)
                link.send(dq_common(header, DQ_OK))
            else:
                link.send(dq_common(header, 0xF002))
        except HostError as e:
            link.send(dq_common(header, DQ_ERROR, e))
        return True

    def answer_read(self, link, header, library, name, wait, peek):
        state = self.state

        def gone():
            return link.closed or state.fault("drop-connections")

        try:
            entry = state.queues.read(library, name, wait, peek, abandoned=gone)
        except HostError as e:
            link.send(dq_common(header, DQ_ERROR, e))
            return
        except QueueDestroyed:
            link.send(dq_common(header, DQ_DESTROYED))
            return
        if gone():
            # Dropping mid-wait: end the connection without an answer.
            try:
                link.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if entry is None:
            link.send(dq_common(header, DQ_NO_DATA))
            return
        sender = w.host_text("QZHQSSRV", 10) + w.host_text(getattr(link, "user", ""), 10)
        sender += w.host_text("000000", 6) + w.host_text(getattr(link, "user", ""), 10)
        body = w.u16(0) + sender + w.param(0x5001, entry)
        try:
            link.send(w.reply(header, 0x8003, body, template_length=38))
        except OSError:
            pass


# Remote command and program call -------------------------------------------------------

RC_COMMAND_FAILED = 0x0400
RC_PROGRAM_NOT_FOUND = 0x0500
RC_PROGRAM_FAILED = 0x0501
RC_INVALID_PARAMETER = 0x0302

INPUT_USAGES = {11: "in", 12: "out", 13: "inout", 33: "inout", 22: "out", 1: "in", 2: "out",
                3: "inout", 0xFF: "null"}


def rc_message(message_id, text, substitution=b"", message_type=15, severity=40):
    """One message of a reply's message list (the layout with code point 0x1102)."""
    body = (w.host_text(message_id, 7) + w.host_text(f"{message_type:02d}", 2)
            + w.u16(severity) + w.host_text("QCPFMSG", 10) + w.host_text("QSYS", 10)
            + w.u16(len(substitution)) + w.u16(len(text)) + substitution + w.host_text(text))
    return w.param(0x1102, body)


class CommandHandler(JobHandler):
    program = "QZRCSRVS"

    def serve(self, link):
        link.job = Job(self.state.catalogue)
        super().serve(link)

    def request_received(self, link, header, data):
        kind = header.request_id
        if kind == 0x1001:
            body = (w.u16(0) + w.u32(37) + w.host_text("2924", 4) + w.u32(SERVER_VERSION)
                    + w.u16(COMMAND_LEVEL))
            link.send(w.reply(header, 0x8001, body, template_length=len(body)))
        elif kind == 0x1002:
            link.send(self.run_command(header, data))
        elif kind == 0x1003:
            link.send(self.call_program(link, header, data))
        else:
            link.send(w.reply(header, 0x8002, w.u16(0x0205) + w.u16(0)))
        return True

    def run_command(self, header, data):
        found = w.params(data, 21)
        if 0x1101 in found:
            text = w.from_host(found[0x1101])
        elif 0x1104 in found and len(found[0x1104]) >= 4:
            ccsid = struct.unpack(">I", found[0x1104][:4])[0]
            raw = found[0x1104][4:]
            text = raw.decode("utf-16-be" if ccsid in (1200, 13488) else w.HOST_CODEC,
                              errors="replace").rstrip()
        else:
            return w.reply(header, 0x8002, w.u16(0x0301) + w.u16(0))
        self.state.record_command(text)
        if any(refused in text.upper() for refused in self.state.refuse_commands):
            message = rc_message("CPF0001", f"Error found on {text.split()[0]} command.")
            return w.reply(header, 0x8002, w.u16(RC_COMMAND_FAILED) + w.u16(1) + message,
                           template_length=4)
        return w.reply(header, 0x8002, w.u16(0) + w.u16(0), template_length=4)

    def call_program(self, link, header, data):
        program = w.from_host(data[20:30]).upper()
        library = w.from_host(data[30:40]).upper()
        count = struct.unpack_from(">H", data, 41)[0]
        offset = 43
        args, usages = [], []
        for _ in range(count):
            if offset + 12 > len(data):
                return self.failure(header, RC_INVALID_PARAMETER)
            length, _cp, max_length, usage = struct.unpack_from(">IHIH", data, offset)
            if length < 12 or usage not in INPUT_USAGES:
                # Compressed parameters (usage 21, 23) are not offered by this host.
                return self.failure(header, RC_INVALID_PARAMETER)
            value = data[offset + 12:offset + length]
            # Trailing zeros are left off on the wire; the program sees the full length.
            args.append(value[:max_length].ljust(max_length, b"\x00"))
            usages.append(INPUT_USAGES[usage])
            offset += length
        if library not in ("QSYS", "*LIBL") or program not in ("QUSCRTUS", "QUSLOBJ", "QUSRTVUS",
                                                              "QUSDLTUS", "QWCRTVCA"):
            which = (b"\x04\x01" + w.host_text(library, 30)) if library not in (
                "QSYS", "*LIBL") else (b"\x02\x01" + w.host_text(program, 30))
            return self.failure(header, RC_PROGRAM_NOT_FOUND,
                                rc_message("MCH3401", "Cannot resolve to object "
                                           f"{program}. Type and Subtype X'0201'.", which))
        try:
            results = link.job.call(program, args)
        except HostError as e:
            return self.failure(header, RC_PROGRAM_FAILED,
                                rc_message(e.message_id, e.text, e.substitution))
        body = w.u16(0) + w.u16(0)
        for value, usage in zip(results, usages):
            if usage in ("out", "inout"):
                body += struct.pack(">IHIH", 12 + len(value), 0x1103, len(value), 12) + value
        return w.reply(header, 0x8003, body, template_length=4)

    def failure(self, header, rc, *messages):
        body = w.u16(rc) + w.u16(len(messages)) + b"".join(messages)
        return w.reply(header, 0x9003, body, template_length=4)


# Starting them ---------------------------------------------------------------------------

class Listener(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many clients at once in tests; the default backlog of 5 refuses some.
    request_queue_size = 64


def tls_context(cert, key):
    """The secure servers' side: TLS 1.2 or later with the given certificate chain and key."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


def start_servers(state, port_mapper_port=0, tls=None):
    """Starts the four servers, and with `tls` (an ssl.SSLContext) the three secure ones;
    returns the listeners by name ("portmapper", "signon", "dataqueue", "command",
    "signon-s", "dataqueue-s", "command-s") once all of them listen."""
    listeners = {}
    servers = [("signon", SignonHandler, 0, "as-signon"),
               ("dataqueue", DataQueueHandler, 0, "as-dtaq"),
               ("command", CommandHandler, 0, "as-rmtcmd"),
               ("portmapper", PortMapperHandler, port_mapper_port, None)]
    if tls:
        servers += [(name + "-s", handler, 0, service + "-s")
                    for name, handler, _, service in servers[:3]]
    for name, handler, port, service in servers:
        secure = name.endswith("-s")
        bound = type(handler.__name__, (handler,),
                     {"state": state, "server_name": name.removesuffix("-s"),
                      "tls": tls if secure else None})
        listener = Listener(("127.0.0.1", port), bound)
        threading.Thread(target=listener.serve_forever, args=(0.05,), name=name,
                         daemon=True).start()
        listeners[name] = listener
        if service:
            state.ports[service] = listener.server_address[1]
    return listeners
