"""Byte-level pieces of the IBM i host servers' data streams, as the stand-in needs them:
the 20-byte header, LL/CP parameter lists, host text and the two password substitutes.
Nothing here touches a socket, so each piece can be checked against fixed bytes."""

import hashlib
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HOST_CODEC = "cp037"
HEADER_LENGTH = 20

SERVER_SIGNON = 0xE009
SERVER_DATAQUEUE = 0xE007
SERVER_COMMAND = 0xE008


class Header:
    """The fields every request and reply starts with."""

    __slots__ = ("length", "header_id", "server_id", "cs_instance", "correlation",
                 "template_length", "request_id")

    def __init__(self, raw):
        (self.length, self.header_id, self.server_id, self.cs_instance, self.correlation,
         self.template_length, self.request_id) = struct.unpack(">IHHIIHH", raw)


def reply(request, reply_id, body, template_length=None, header_id=0):
    """A reply that carries the request's server and correlation, which is how the client
    pairs it with the request it is waiting on."""
    if template_length is None:
        template_length = len(body)
    head = struct.pack(">IHHIIHH", HEADER_LENGTH + len(body), header_id, request.server_id,
                       request.cs_instance, request.correlation, template_length, reply_id)
    return head + body


def params(data, offset):
    """The LL/CP parameters from offset to the end: {code point: value bytes} (the first
    occurrence wins). A length that cannot be right ends the walk."""
    found = {}
    while offset + 6 <= len(data):
        length, cp = struct.unpack_from(">IH", data, offset)
        if length < 6 or offset + length > len(data):
            break
        found.setdefault(cp, data[offset + 6:offset + length])
        offset += length
    return found


def param(cp, value):
    return struct.pack(">IH", 6 + len(value), cp) + value


def u16(value):
    return struct.pack(">H", value)


def u32(value):
    return struct.pack(">I", value)


def host_text(text, width=None):
    """Text in the host code page; with a width, blank-padded (or cut) to it."""
    raw = text.encode(HOST_CODEC, errors="replace")
    if width is None:
        return raw
    return raw[:width].ljust(width, b"\x40")


def from_host(raw):
    """Host text back to a string without the trailing blanks (or NULs) of a fixed field."""
    return raw.decode(HOST_CODEC, errors="replace").rstrip(" \x00")


# The password substitutes. Both sides compute the same value from the user, the password
# and the two seeds; the host only compares.

SEQUENCE = b"\x00\x00\x00\x00\x00\x00\x00\x01"


def _des(key, block):
    # Triple DES with one key three times is single DES; the parity bits are ignored.
    encryptor = Cipher(algorithms.TripleDES(key * 3), modes.ECB()).encryptor()
    return encryptor.update(block) + encryptor.finalize()


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def _add64(a, b):
    return ((int.from_bytes(a, "big") + int.from_bytes(b, "big")) % (1 << 64)).to_bytes(8, "big")


def _password_key(eight):
    # Each byte XOR 0x55, then the 64 bits shifted left by one.
    value = int.from_bytes(bytes(b ^ 0x55 for b in eight), "big")
    return ((value << 1) % (1 << 64)).to_bytes(8, "big")


def _blank_length(field):
    length = 0
    while length < len(field) and field[length] not in (0x40, 0x00):
        length += 1
    return length


def des_password_text(password):
    """The password as the DES scheme sees it: upper case, an all-digit password gets a
    leading Q, host text of 10 bytes. None when it cannot take part (too long)."""
    text = password.upper()
    if text and text.isdigit():
        text = "Q" + text
    if len(text) > 10:
        return None
    return host_text(text, 10)


def des_token(user10, password10):
    folded = bytearray(user10[:10])
    if _blank_length(user10) > 8:
        # User IDs of 9 or 10 characters fold their last two bytes into the first eight.
        folded[0] ^= folded[8] & 0xC0
        folded[1] ^= ((folded[8] & 0x30) << 2) & 0xFF
        folded[2] ^= ((folded[8] & 0x0C) << 4) & 0xFF
        folded[3] ^= ((folded[8] & 0x03) << 6) & 0xFF
        folded[4] ^= folded[9] & 0xC0
        folded[5] ^= ((folded[9] & 0x30) << 2) & 0xFF
        folded[6] ^= ((folded[9] & 0x0C) << 4) & 0xFF
        folded[7] ^= ((folded[9] & 0x03) << 6) & 0xFF
    user8 = bytes(folded[:8])
    length = _blank_length(password10)
    if length > 8:
        first = password10[:8]
        second = password10[8:length].ljust(8, b"\x40")
        return _xor(_des(_password_key(first), user8), _des(_password_key(second), user8))
    return _des(_password_key(password10[:length].ljust(8, b"\x40")), user8)


def des_substitute(user, password, client_seed, server_seed):
    """The 8-byte substitute of password levels 0 and 1; None for a password the scheme
    cannot carry."""
    user10 = host_text(user.upper(), 10)
    password10 = des_password_text(password)
    if password10 is None:
        return None
    token = des_token(user10, password10)
    rdr_seq = _add64(SEQUENCE, server_seed)
    verifier = _des(token, _xor(_des(token, rdr_seq), client_seed))
    third = _des(token, _xor(_xor(user10[:8], rdr_seq), verifier))
    fourth = _des(token, _xor(_xor(user10[8:10] + b"\x40" * 6, rdr_seq), third))
    return _des(token, _xor(SEQUENCE, fourth))


def sha_substitute(user, password, client_seed, server_seed):
    """The 20-byte substitute of password levels 2 and 3 (case-sensitive passwords)."""
    user16 = user.upper()[:10].ljust(10).encode("utf-16-be")
    password16 = password.rstrip(" \x00\u3000").encode("utf-16-be")
    token = hashlib.sha1(user16 + password16).digest()
    return hashlib.sha1(token + server_seed + client_seed + user16 + SEQUENCE).digest()
