"""What the stand-in host holds: data queues in memory, an object catalogue read from a
text file, and the user spaces of each job with the list APIs that fill them."""

import datetime
import struct
import threading
import time

from hostwire import from_host, host_text


class HostError(Exception):
    """A host message: the id a client looks for, and its text."""

    def __init__(self, message_id, text, substitution=b""):
        super().__init__(f"{message_id} {text}")
        self.message_id = message_id
        self.text = text
        self.substitution = substitution


# Data queues ---------------------------------------------------------------------------

class DataQueue:
    def __init__(self, max_length, description):
        self.max_length = max_length
        self.description = description
        self.entries = []
        self.deleted = False


class QueueStore:
    """Keyless first-in, first-out queues by library and name. One condition guards them
    all, so a waiting read sleeps until a write, a delete or the end of the stand-in."""

    def __init__(self):
        self._queues = {}
        self._changed = threading.Condition()
        self._stopping = False
        self._waiting = 0

    def waiting(self):
        """How many reads are waiting for an entry right now."""
        with self._changed:
            return self._waiting

    def stop(self):
        with self._changed:
            self._stopping = True
            self._changed.notify_all()

    def wake(self):
        with self._changed:
            self._changed.notify_all()

    def _resolve(self, library, name):
        # *LIBL and *CURLIB find the queue wherever it is; new ones go into QGPL.
        if library in ("*LIBL", "*CURLIB", ""):
            for lib, queue_name in sorted(self._queues):
                if queue_name == name:
                    return lib, name
            return "QGPL", name
        return library, name

    def _get(self, library, name):
        key = self._resolve(library, name)
        queue = self._queues.get(key)
        if queue is None:
            raise HostError("CPF9801", f"Object {key[1]} in library {key[0]} not found.",
                            host_text(key[1], 10) + host_text(key[0], 10) + host_text("DTAQ", 7))
        return key, queue

    def create(self, library, name, max_length, description=""):
        with self._changed:
            key = self._resolve(library, name)
            if key in self._queues:
                raise HostError("CPF9870", f"Object {key[1]} type *DTAQ already exists in "
                                f"library {key[0]}.")
            if not 1 <= max_length <= 64512:
                raise HostError("CPD2105", f"Value {max_length} for parameter MAXLEN not valid.")
            self._queues[key] = DataQueue(max_length, description)

    def delete(self, library, name):
        with self._changed:
            key = self._resolve(library, name)
            queue = self._queues.pop(key, None)
            if queue is None:
                raise HostError("CPF2105", f"Object {key[1]} in {key[0]} type *DTAQ not found.")
            queue.deleted = True
            self._changed.notify_all()

    def clear(self, library, name):
        with self._changed:
            self._get(library, name)[1].entries.clear()

    def attributes(self, library, name):
        with self._changed:
            queue = self._get(library, name)[1]
            return queue.max_length, queue.description

    def write(self, library, name, entry):
        with self._changed:
            key, queue = self._get(library, name)
            if len(entry) > queue.max_length:
                raise HostError("CPF2498", f"Length of data not valid for data queue {key[1]} "
                                f"in {key[0]}: {len(entry)} bytes, at most {queue.max_length}.")
            queue.entries.append(bytes(entry))
            self._changed.notify_all()

    def read(self, library, name, wait_seconds, peek=False, abandoned=lambda: False):
        """The oldest entry, or None when none came within the wait (seconds; negative waits
        without limit). `abandoned` says the asker has gone, so nothing is taken for it."""
        deadline = None
        if wait_seconds >= 0:
            deadline = time.monotonic() + wait_seconds
        with self._changed:
            _, queue = self._get(library, name)
            while True:
                if queue.deleted:
                    raise QueueDestroyed()
                if self._stopping or abandoned():
                    return None
                if queue.entries:
                    return queue.entries[0] if peek else queue.entries.pop(0)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._waiting += 1
                try:
                    self._changed.wait(left)
                finally:
                    self._waiting -= 1

    def listing(self):
        with self._changed:
            return [f"{lib}/{name} {queue.max_length}"
                    for (lib, name), queue in sorted(self._queues.items())]


class QueueDestroyed(Exception):
    pass


# The object catalogue ------------------------------------------------------------------

# Libraries whose names start with Q that still count as user libraries for *ALLUSR.
USER_Q_LIBRARIES = {"QGPL", "QUSRSYS", "QGPL38", "QUSER38", "QS36F", "QDSNX", "QRCL",
                    "QUSRBRM", "QUSRTOOL"}


class Catalogue:
    """Objects as (library, name, type). A library is itself an object of type *LIB in
    QSYS; one that only holds objects in the file gets that entry too."""

    def __init__(self, lines):
        objects = set()
        for number, line in enumerate(lines, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 3:
                raise ValueError(f"catalogue line {number}: want LIBRARY OBJECT TYPE")
            library, name, kind = (f.upper() for f in fields)
            objects.add((library, name, kind))
            objects.add(("QSYS", library, "*LIB"))
        self.objects = objects

    @classmethod
    def from_file(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(f.readlines())

    def libraries(self):
        return {name for lib, name, kind in self.objects if lib == "QSYS" and kind == "*LIB"}

    def list(self, name, library, kind):
        """Objects matching a name (exact, generic "AB*" or *ALL) in a library (a name,
        *ALL, *ALLUSR, *LIBL, *USRLIBL), of a type (or *ALL); in library, then name order."""
        libraries = self.libraries() | {"QSYS"}
        if library in ("*ALL", "*LIBL"):
            searched = libraries
        elif library in ("*ALLUSR", "*USRLIBL"):
            searched = {lib for lib in libraries
                        if not lib.startswith(("Q", "#")) or lib in USER_Q_LIBRARIES}
        elif library in libraries:
            searched = {library}
        else:
            raise HostError("CPF9810", f"Library {library} not found.", host_text(library, 10))

        def name_matches(candidate):
            if name == "*ALL":
                return True
            if name.endswith("*"):
                return candidate.startswith(name[:-1])
            return candidate == name

        return sorted((lib, obj, t) for lib, obj, t in self.objects
                      if lib in searched and name_matches(obj) and kind in ("*ALL", t))


# User spaces and the list APIs ---------------------------------------------------------

ENTRY_OBJL0100 = 30
LIST_OFFSET = 288
INPUT_OFFSET = 192
HEADER_OFFSET = 256


def _qualified(raw):
    return from_host(raw[:10]).upper(), from_host(raw[10:20]).upper()


class Job:
    """One host job: a connection to the command server. QTEMP and its user spaces belong
    to it and go with it."""

    def __init__(self, catalogue):
        self.catalogue = catalogue
        self.spaces = {}
        # Job name, user and number (10 + 10 + 6 host characters), known once signed on.
        self.qualified_name = host_text("", 26)

    def _space_key(self, qualified):
        name, library = _qualified(qualified)
        return ("QTEMP" if library in ("QTEMP", "*CURLIB", "*LIBL") else library), name

    def _space(self, qualified):
        key = self._space_key(qualified)
        space = self.spaces.get(key)
        if space is None:
            raise HostError("CPF9801", f"Object {key[1]} in library {key[0]} not found.",
                            host_text(key[1], 10) + host_text(key[0], 10) + host_text("USRSPC", 7))
        return key, space

    def call(self, program, args):
        """Runs a QSYS program on `args` (bytes per parameter, each at its full length);
        returns the parameters after the call. Unknown programs raise KeyError."""
        handler = {"QUSCRTUS": self._create_space, "QUSLOBJ": self._list_objects,
                   "QUSRTVUS": self._retrieve_space, "QUSDLTUS": self._delete_space,
                   "QWCRTVCA": self._current_attributes}[program]
        if len(args) < {"QUSCRTUS": 6, "QUSLOBJ": 4, "QUSRTVUS": 4, "QUSDLTUS": 2,
                        "QWCRTVCA": 5}[program]:
            raise HostError("CPF3C90", f"Parameters passed to {program} not valid.")
        out = [bytearray(a) for a in args]
        handler(out)
        return [bytes(a) for a in out]

    def _create_space(self, args):
        key = self._space_key(args[0])
        if key in self.spaces:
            raise HostError("CPF9870", f"Object {key[1]} type *USRSPC already exists in "
                            f"library {key[0]}.")
        size = struct.unpack(">i", bytes(args[2][:4]))[0]
        if size < 1 or size > 16776704:
            raise HostError("CPF3C1D", f"Length {size} for the space is not valid.")
        self.spaces[key] = bytearray(bytes(args[3][:1]) * size)

    def _delete_space(self, args):
        key = self._space_key(args[0])
        if self.spaces.pop(key, None) is None:
            raise HostError("CPF2105", f"Object {key[1]} in {key[0]} type *USRSPC not found.")

    def _retrieve_space(self, args):
        _, space = self._space(args[0])
        start = struct.unpack(">i", bytes(args[1][:4]))[0]
        length = struct.unpack(">i", bytes(args[2][:4]))[0]
        if start < 1 or length < 0 or start - 1 + length > len(space):
            raise HostError("CPF3C14", f"Starting position {start} and length {length} not "
                            f"valid for a space of {len(space)} bytes.")
        data = space[start - 1:start - 1 + length]
        args[3][:len(data)] = data

    def _current_attributes(self, args):
        # Clients ask for the job name (key 1009) to tell which server job runs their calls.
        count = struct.unpack(">i", bytes(args[3][:4]))[0]
        keys = struct.unpack(f">{max(count, 0)}i", bytes(args[4][:4 * max(count, 0)]))
        records = b""
        for key in keys:
            if key != 1009:
                raise HostError("CPF3CF1", f"Key {key} not valid for this stand-in.")
            records += struct.pack(">ii", 20 + 28, key) + host_text("C", 1) + b"\x00" * 3
            records += struct.pack(">i", 26) + self.qualified_name + b"\x00\x00"
        image = struct.pack(">i", len(keys)) + records
        args[0][:min(len(image), len(args[0]))] = image[:len(args[0])]

    def _list_objects(self, args):
        key, space = self._space(args[0])
        format_name = from_host(args[1][:8]).upper()
        if format_name != "OBJL0100":
            raise HostError("CPF3C21", f"Format name {format_name} is not valid.")
        name, library = _qualified(args[2])
        kind = from_host(args[3][:10]).upper()
        found = self.catalogue.list(name, library, kind)
        entries = b"".join(host_text(n, 10) + host_text(lib, 10) + host_text(t, 10)
                           for lib, n, t in found)
        image = _list_image(key, bytes(args[2][:20]), kind, entries, len(found))
        if len(image) > len(space):
            space.extend(b"\x00" * (len(image) - len(space)))
        space[:len(image)] = image


def _list_image(space_key, qualified_objects, kind, entries, count):
    """The generic list header followed by the input parameters, the header section and
    the list entries, as the list APIs leave them in a user space."""
    stamp = datetime.datetime.now()
    century = "1" if stamp.year >= 2000 else "0"
    created = century + stamp.strftime("%y%m%d%H%M%S")
    image = bytearray(LIST_OFFSET + len(entries))
    header = (host_text("", 64)                       # user area
              + struct.pack(">i", 192)                # size of the generic header
              + host_text("0100", 4)
              + host_text("OBJL0100", 8)
              + host_text("QUSLOBJ", 10)
              + host_text(created, 13)
              + host_text("C", 1)                     # complete
              + struct.pack(">iiiiiiiiii", len(image), INPUT_OFFSET, 58, HEADER_OFFSET, 20,
                            LIST_OFFSET, len(entries), count, ENTRY_OBJL0100, 37)
              + host_text("US", 2) + host_text("ENU", 3) + host_text("0", 1))
    image[:len(header)] = header
    inputs = (host_text(space_key[1], 10) + host_text(space_key[0], 10)
              + host_text("OBJL0100", 8) + qualified_objects + host_text(kind, 10))
    image[INPUT_OFFSET:INPUT_OFFSET + len(inputs)] = inputs
    used = host_text(space_key[1], 10) + host_text(space_key[0], 10)
    image[HEADER_OFFSET:HEADER_OFFSET + len(used)] = used
    image[LIST_OFFSET:] = entries
    return bytes(image)
