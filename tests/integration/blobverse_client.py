"""A game-protocol client for integration tests of the BlobVerse server (standard library only).

Layers, each usable on its own:

- framing: `varint`, `frame`, `FrameReader` (the length prefix, at most 5 bytes, packets of
  at most MAX_PACKET_SIZE bytes);
- crypto: `SHA256Cipher` (keystream block n = SHA-256(key, 4 zero bytes, n big-endian),
  authenticated blocks: length prefix, ciphertext, HMAC-SHA-256 tag keyed with the 32 keystream
  bytes drawn just before the ciphertext), `client_ciphers(key)` / `server_ciphers(key)` (the
  directional keys SHA-256("client" + key) and SHA-256("server" + key)), `bot_key()`;
- local accounts: `LocalAccount` (a random cookie, the account id "guest-" + 12 hex digits of
  SHA-256(cookie), the session secret HMAC-SHA-256(cookie, "blobverse local session"));
- packets: `encode_*` functions return one packet's bytes (type byte first, not framed);
  `decode_packet(payload, version, in_cipher)` returns a `Packet` (a dict with attribute
  access: `p.name`, `p.type` and the fields of that kind) for every packet type;
- `GameClient`: one connection over a transport (`SocketTransport` by default) with the
  pre-login / acknowledgement / login sequence, senders for every client packet, bounded
  reads (`read_packet`, `wait_for`, `wait_for_type`, `collect`, `wait_closed`) and the state
  that the received packets describe (own cell ids, cells, pellets, chat, leaderboard, ...);
- malformed input for fault tests: `garbage_stream`, `cut_frame`, `oversize_prefix`,
  `malformed_prefix`, `malformed_packet(type, fault, ...)` with `MALFORMED_CASES`.

Errors of the protocol raise `ProtocolError` whose message is the text that the server's own
readers and writers use ("unexpected end of stream", "value outside range", ...).
"""

import collections
import hashlib
import hmac
import math
import os
import random
import socket
import struct
import time

# ---- Protocol constants ----

VERSION = 2
MAX_PACKET_SIZE = 32768
MAX_OUTGOING_SIZE = 524288

(PACKET_PRELOGIN, PACKET_LOGIN, PACKET_ERROR, PACKET_ADD_CELL, PACKET_REMOVE_CELL,
 PACKET_UPDATE_CELLS, PACKET_INPUT, PACKET_ACTION, PACKET_ADD_PELLETS, PACKET_REMOVE_PELLETS,
 PACKET_GROW_PELLET, PACKET_CLEAR_VIEW, PACKET_LEADERBOARD, PACKET_CHAT, PACKET_SKIN_DATA,
 PACKET_KICK_PLAYER, PACKET_REPLAY_REQUEST, PACKET_REPLAY_CHALLENGE, PACKET_REPLAY_DATA,
 PACKET_SERVER_INFO_REQUEST, PACKET_SERVER_INFO_RESPONSE, PACKET_SERVER_RULES,
 PACKET_SERVER_RULES_CONFIRM) = range(23)

PACKET_NAMES = (
    "prelogin", "login", "error", "add_cell", "remove_cell", "update_cells", "input", "action",
    "add_pellets", "remove_pellets", "grow_pellet", "clear_view", "leaderboard", "chat",
    "skin_data", "kick_player", "replay_request", "replay_challenge", "replay_data",
    "server_info_request", "server_info_response", "server_rules", "server_rules_confirm")

# What a client sends; chat, skin data and replay challenge travel both ways.
CLIENT_PACKETS = (PACKET_PRELOGIN, PACKET_LOGIN, PACKET_INPUT, PACKET_ACTION, PACKET_CHAT,
                  PACKET_SKIN_DATA, PACKET_KICK_PLAYER, PACKET_REPLAY_REQUEST,
                  PACKET_REPLAY_CHALLENGE, PACKET_SERVER_INFO_REQUEST,
                  PACKET_SERVER_RULES_CONFIRM)

CELL_PLAYER, CELL_VIRUS, CELL_EJECTED_MASS = range(3)
ACTION_SPLIT, ACTION_EJECT_MASS, ACTION_INTERNAL_RESET, ACTION_INTERNAL_RESET_WITH_MASS = range(4)
CHAT_GLOBAL, CHAT_TEAM, CHAT_LOCAL = range(3)
(SYSTEM_TYPE_OTHER, SYSTEM_TYPE_WINDOWS, SYSTEM_TYPE_LINUX, SYSTEM_TYPE_MACOS, SYSTEM_TYPE_HAIKU,
 SYSTEM_TYPE_IOS, SYSTEM_TYPE_ANDROID, SYSTEM_TYPE_CHROMEOS) = range(8)
SYSTEM_FLAG_WEB = 0x01
SYSTEM_FLAG_MOBILE = 0x02

MAX_SKIN_SIZE = 131072
MAX_SKIN_DIMENSION = 1024

# Largest plaintexts of the encrypted parts.
MAX_LOGIN = 4096
MAX_LEADERBOARD = 65536
MAX_CHAT = 4096
MAX_SKIN_DATA = 16384
MAX_KICK = 4096

SKIN_LAST_CHUNK = 0x80
KEY_SIZE = 32
LOCAL_SESSION_TEXT = b"blobverse local session"
BOT_KEY_TEXT = "BlobVerse bot connection key"


class ProtocolError(Exception):
    """A packet or stream that breaks the protocol; the message is the server's own text."""


class Refused(ProtocolError):
    """The server answered the pre-login with a non-empty error reason."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class ConnectionClosed(ProtocolError):
    """The server ended the connection (end of stream)."""


class Timeout(TimeoutError):
    """A read did not get what it waited for in time."""


# ---- Framing ----

def varint(value):
    """The length prefix: 7 bits per byte, least significant group first, bit 7 on every byte
    but the last; value is taken as unsigned 32 bits."""
    value &= 0xFFFFFFFF
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def frame(payload, max_size=MAX_PACKET_SIZE):
    """One packet as it travels on the stream: length prefix and payload. max_size None skips
    the size check (for fault tests)."""
    if max_size is not None and len(payload) > max_size:
        raise ProtocolError("tried to send bigger packet")
    return varint(len(payload)) + bytes(payload)


class FrameReader:
    """Cuts a byte stream into packets the way a connection does. After an error the reader
    stays broken."""

    def __init__(self, max_packet_size=MAX_PACKET_SIZE):
        self.max_packet_size = max_packet_size
        self.buffer = bytearray()
        self.error = None

    def feed(self, data):
        """Adds received bytes; returns the payloads of every packet completed by them."""
        if self.error:
            raise ProtocolError(self.error)
        self.buffer += data
        packets = []
        while True:
            size, n = 0, 0
            complete = False
            while n < len(self.buffer) and n < 5:
                b = self.buffer[n]
                size |= (b & 0x7F) << (7 * n)
                n += 1
                if not b & 0x80:
                    complete = True
                    break
            if not complete:
                if n == 5:
                    self.error = "malformed packet size"
                    raise ProtocolError(self.error)
                return packets
            if size > self.max_packet_size:
                self.error = "packet size %d is bigger than %d bytes" % (size, self.max_packet_size)
                raise ProtocolError(self.error)
            if len(self.buffer) - n < size:
                return packets
            packets.append(bytes(self.buffer[n:n + size]))
            del self.buffer[:n + size]


# ---- Hashing and the connection cipher ----

def sha256(data):
    return hashlib.sha256(bytes(data)).digest()


def hmac_sha256(key, message):
    return hmac.new(bytes(key), bytes(message), hashlib.sha256).digest()


def bot_key():
    """The key of connections between the server and its bots."""
    return sha256(BOT_KEY_TEXT.encode("utf-8"))


def _xor(data, stream):
    n = len(data)
    if n == 0:
        return b""
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(n, "little")


class SHA256Cipher:
    """The keystream cipher of one direction of a connection."""

    MAX_BLOCKS = 0x7FFFFFFF  # the counter is a signed 32-bit number

    def __init__(self, key):
        if len(key) != KEY_SIZE:
            raise ProtocolError("invalid key size")
        self.key = bytes(key)
        self.counter = 0
        self.block = b""
        self.pos = 0
        self.used = 0  # keystream bytes drawn so far

    def keystream(self, count):
        """The next count keystream bytes."""
        out = bytearray()
        while len(out) < count:
            if self.pos == len(self.block):
                if self.counter >= self.MAX_BLOCKS:
                    raise ProtocolError("keystream exhausted")
                self.block = sha256(self.key + bytes(4) + self.counter.to_bytes(4, "big"))
                self.counter += 1
                self.pos = 0
            take = min(count - len(out), 32 - self.pos)
            out += self.block[self.pos:self.pos + take]
            self.pos += take
        self.used += count
        return bytes(out)

    def process(self, data):
        """data XOR the next keystream bytes."""
        return _xor(bytes(data), self.keystream(len(data)))

    def encrypt(self, data, max_size=-1):
        """One encrypted block: length prefix, ciphertext, tag. The size is checked before any
        keystream is used, so a refused block leaves the cipher usable; max_size below 0 means
        no limit."""
        if max_size >= 0 and len(data) > max_size:
            raise ProtocolError("tried to encrypt bigger data")
        mac_key = self.keystream(32)
        text = self.process(data)
        return varint(len(text)) + text + hmac_sha256(mac_key, text)

    def decrypt(self, reader, max_size=-1):
        """Reads one encrypted block from a Reader and returns the plaintext."""
        if max_size < 0:
            max_size = 0x7FFFFFFF
        length = 0
        for i in range(5):
            b = reader.u8()
            if i == 4 and b & 0x80:
                raise ProtocolError("malformed size")
            length |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                break
        if length > max_size:
            raise ProtocolError("tried to decrypt bigger data")
        mac_key = self.keystream(32)
        text = reader.take(length)
        tag = reader.take(32)
        if not hmac.compare_digest(tag, hmac_sha256(mac_key, text)):
            raise ProtocolError("encrypted data modified (possible man in the middle attack)")
        return self.process(text)


def directional_keys(key):
    """(client_key, server_key) derived from a session secret or the bot key."""
    key = bytes(key)
    return sha256(b"client" + key), sha256(b"server" + key)


def client_ciphers(key):
    """(in_cipher, out_cipher) of the client side: it decrypts with the server key and
    encrypts with the client key."""
    client_key, server_key = directional_keys(key)
    return SHA256Cipher(server_key), SHA256Cipher(client_key)


def server_ciphers(key):
    """(in_cipher, out_cipher) of the server side."""
    client_key, server_key = directional_keys(key)
    return SHA256Cipher(client_key), SHA256Cipher(server_key)


# ---- Local accounts ----

def local_account_id(cookie):
    return "guest-" + hashlib.sha256(bytes(cookie)).hexdigest()[:12]


def local_session_secret(cookie):
    return hmac_sha256(cookie, LOCAL_SESSION_TEXT)


class LocalAccount:
    """A player of the local account mode: one cookie for all its connections."""

    def __init__(self, cookie=None, length=32):
        if cookie is None:
            cookie = os.urandom(length)
        cookie = bytes(cookie)
        if not 16 <= len(cookie) <= 255:
            raise ValueError("a local cookie has 16 to 255 bytes")
        self.cookie = cookie
        self.account_id = local_account_id(cookie)
        self.session_secret = local_session_secret(cookie)

    def __repr__(self):
        return "LocalAccount(%s)" % self.account_id


# ---- Field encodings ----

class Writer:
    """Little-endian fields into a byte array, with the range checks of the server's writers."""

    def __init__(self):
        self.buf = bytearray()

    def u8(self, v):
        if not 0 <= v <= 255:
            raise ProtocolError("value outside range")
        self.buf.append(v)
        return self

    def u16(self, v):
        if not 0 <= v <= 0xFFFF:
            raise ProtocolError("value outside range")
        self.buf += struct.pack("<H", v)
        return self

    def i32(self, v):
        """Signed or unsigned 32-bit values (colors are written as 0xAARRGGBB)."""
        if not -0x80000000 <= v <= 0xFFFFFFFF:
            raise ProtocolError("value outside range")
        self.buf += struct.pack("<I", v & 0xFFFFFFFF)
        return self

    def i64(self, v):
        if not -(1 << 63) <= v < (1 << 64):
            raise ProtocolError("value outside range")
        self.buf += struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
        return self

    def f32(self, v):
        self.buf += struct.pack("<f", float(v))
        return self

    def str(self, text):
        """UTF-8 and a zero byte; None is the empty string."""
        if text is None:
            text = ""
        if "\0" in text:
            raise ProtocolError("string must not contain null characters")
        self.buf += text.encode("utf-8") + b"\0"
        return self

    def raw(self, data):
        self.buf += bytes(data)
        return self

    def bytes8(self, data):
        """bytes after a u8 length; None is no bytes."""
        data = bytes(data or b"")
        self.u8(len(data))
        self.buf += data
        return self

    def bytes(self):
        return bytes(self.buf)


class Reader:
    """Little-endian fields out of one packet or plaintext."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or n > self.remaining():
            raise ProtocolError("unexpected end of stream")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def f32(self):
        """Like the engine's floats, a denormal becomes a zero of its sign."""
        bits = struct.unpack("<I", self.take(4))[0]
        if (bits >> 23) & 0xFF == 0:
            return -0.0 if bits & 0x80000000 else 0.0
        return struct.unpack("<f", struct.pack("<I", bits))[0]

    def str(self):
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            self.pos = len(self.data)
            raise ProtocolError("unexpected end of stream")
        text = self.data[self.pos:end].decode("utf-8", "replace")
        self.pos = end + 1
        return text

    def opt_str(self):
        """An empty string read back as None."""
        text = self.str()
        return text if text else None

    def bytes8(self):
        return self.take(self.u8())

    def count(self, element_size):
        """An i32 element count that the rest of the packet must be able to hold."""
        count = self.i32()
        if count < 0 or count > self.remaining() // element_size:
            raise ProtocolError("unexpected end of stream")
        return count


def _need_cipher(cipher):
    if cipher is None:
        raise ProtocolError("cipher not initialized")
    return cipher


def _encrypted(packet_type, plain, out_cipher, max_size):
    """Type byte in the clear, then the plaintext as one encrypted block."""
    return bytes([packet_type]) + _need_cipher(out_cipher).encrypt(plain, max_size)


# ---- Client packets ----

def encode_prelogin(version=VERSION, cookie=None):
    return Writer().u8(PACKET_PRELOGIN).u8(version).bytes8(cookie).bytes()


def login_plaintext(version, nick, system_type=SYSTEM_TYPE_OTHER, system_flags=0):
    """The login's encrypted fields; version 2 adds the system type and flags."""
    w = Writer().u8(version)
    if version >= 2:
        w.u8(system_type).u8(system_flags)
    return w.str(nick).bytes()


def encode_login(out_cipher, version, nick, system_type=SYSTEM_TYPE_OTHER, system_flags=0):
    """The version inside is the one announced in the pre-login, as the server requires."""
    plain = login_plaintext(version, nick, system_type, system_flags)
    return _encrypted(PACKET_LOGIN, plain, out_cipher, MAX_LOGIN)


def encode_input(x, y):
    return Writer().u8(PACKET_INPUT).f32(x).f32(y).bytes()


def encode_action(action, mass=0.0):
    """Action 3 (internal reset with mass) carries the mass."""
    w = Writer().u8(PACKET_ACTION).u8(action)
    if action == ACTION_INTERNAL_RESET_WITH_MASS:
        w.f32(mass)
    return w.bytes()


def chat_plaintext(kind, message, style=0, account_id="", nick=""):
    return Writer().u8(kind).str(account_id).str(nick).str(message).i32(style).bytes()


def encode_chat(out_cipher, kind, message, style=0, account_id="", nick=""):
    """The server overwrites account id and nick with the sender's own."""
    plain = chat_plaintext(kind, message, style, account_id, nick)
    return _encrypted(PACKET_CHAT, plain, out_cipher, MAX_CHAT)


def skin_data_max_size(account_id=""):
    """The most data bytes one skin chunk for this account can carry."""
    return MAX_SKIN_DATA - (1 + len((account_id or "").encode("utf-8")) + 1 + 2)


def skin_data_plaintext(level, done, data, account_id=""):
    if not 0 <= level <= 127:
        raise ProtocolError("value outside range")
    data = bytes(data)
    return (Writer().u8(level | (SKIN_LAST_CHUNK if done else 0)).str(account_id)
            .u16(len(data)).raw(data).bytes())


def encode_skin_data(out_cipher, level, done, data, account_id=""):
    plain = skin_data_plaintext(level, done, data, account_id)
    return _encrypted(PACKET_SKIN_DATA, plain, out_cipher, MAX_SKIN_DATA)


def kick_player_plaintext(account_id, ban, reason, cookie):
    return (Writer().str(account_id).u8(1 if ban else 0).str(reason).bytes8(cookie).bytes())


def encode_kick_player(out_cipher, account_id, ban, reason, cookie):
    plain = kick_player_plaintext(account_id, ban, reason, cookie)
    return _encrypted(PACKET_KICK_PLAYER, plain, out_cipher, MAX_KICK)


def encode_replay_request(start_time, end_time):
    """Times in milliseconds of the server's wall clock."""
    return Writer().u8(PACKET_REPLAY_REQUEST).i64(start_time).i64(end_time).bytes()


def encode_replay_challenge(data):
    return Writer().u8(PACKET_REPLAY_CHALLENGE).bytes8(data).bytes()


def encode_server_info_request(version=1):
    return Writer().u8(PACKET_SERVER_INFO_REQUEST).u8(version).bytes()


def encode_server_rules_confirm():
    return bytes([PACKET_SERVER_RULES_CONFIRM])


# ---- Decoding ----

class Packet(dict):
    """A decoded packet: a dict of its fields plus "type" and "name", readable as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def _packet(packet_type, **fields):
    return Packet(type=packet_type, name=PACKET_NAMES[packet_type], **fields)


def _decrypted(r, in_cipher, max_size):
    return Reader(_need_cipher(in_cipher).decrypt(r, max_size))


def _read_prelogin(r, version, in_cipher):
    packet_version = r.u8()
    if packet_version == 0:
        raise ProtocolError("invalid version")
    return dict(version=packet_version, cookie=r.bytes8() or None)


def _read_login(r, version, in_cipher):
    e = _decrypted(r, in_cipher, MAX_LOGIN)
    packet_version = e.u8()
    if packet_version != version:
        raise ProtocolError("invalid version (possible man in the middle attack)")
    system_type = system_flags = 0
    if packet_version >= 2:
        system_type = e.u8()
        system_flags = e.u8()
    return dict(version=packet_version, system_type=system_type, system_flags=system_flags,
                nick=e.str())


def _read_error(r, version, in_cipher):
    return dict(reason=r.str())


def _read_add_cell(r, version, in_cipher):
    return dict(id=r.i32(), cell_type=r.u8(), x=r.f32(), y=r.f32(), size=r.f32(), color=r.u32(),
                account=r.opt_str(), nick=r.opt_str(), own=r.u8() != 0)


def _read_remove_cell(r, version, in_cipher):
    return dict(id=r.i32())


def _read_update_cells(r, version, in_cipher):
    return dict(cells=[(r.i32(), r.f32(), r.f32(), r.f32()) for _ in range(r.count(16))])


def _read_input(r, version, in_cipher):
    return dict(x=r.f32(), y=r.f32())


def _read_action(r, version, in_cipher):
    action = r.u8()
    mass = r.f32() if action == ACTION_INTERNAL_RESET_WITH_MASS else 0.0
    return dict(action=action, mass=mass)


def _read_add_pellets(r, version, in_cipher):
    return dict(pellets=[(r.i32(), r.f32(), r.f32(), r.f32(), r.u32())
                         for _ in range(r.count(20))])


def _read_remove_pellets(r, version, in_cipher):
    return dict(ids=[r.i32() for _ in range(r.count(4))])


def _read_grow_pellet(r, version, in_cipher):
    return dict(id=r.i32(), size=r.f32())


def _read_nothing(r, version, in_cipher):
    return {}


def _read_leaderboard(r, version, in_cipher):
    e = _decrypted(r, in_cipher, MAX_LEADERBOARD)
    entries = [(e.str(), e.i32()) for _ in range(e.u8())]
    own_place = e.u16()
    own_nick = e.str() if version >= 2 else None
    return dict(entries=entries, own_place=own_place, own_nick=own_nick)


def _read_chat(r, version, in_cipher):
    e = _decrypted(r, in_cipher, MAX_CHAT)
    return dict(kind=e.u8(), account_id=e.str(), nick=e.str(), message=e.str(), style=e.i32())


def _read_skin_data(r, version, in_cipher):
    e = _decrypted(r, in_cipher, MAX_SKIN_DATA)
    level = e.u8()
    account_id = e.str()
    data = e.take(e.u16())
    return dict(level=level & 0x7F, done=bool(level & SKIN_LAST_CHUNK), account_id=account_id,
                data=data)


def _read_kick_player(r, version, in_cipher):
    e = _decrypted(r, in_cipher, MAX_KICK)
    return dict(account_id=e.str(), ban=e.u8() != 0, reason=e.str(), cookie=e.bytes8())


def _read_replay_request(r, version, in_cipher):
    return dict(start_time=r.i64(), end_time=r.i64())


def _read_replay_challenge(r, version, in_cipher):
    return dict(data=r.bytes8())


def _read_replay_data(r, version, in_cipher):
    parts = []
    while True:
        time_base = r.i32()
        if time_base == -1:
            return dict(parts=parts)
        parts.append((time_base, r.take(r.count(1))))


def _read_server_info_request(r, version, in_cipher):
    return dict(version=r.u8())


def _read_server_info_response(r, version, in_cipher):
    return dict(players=r.u16(), max_players=r.u16(), bots=r.u16())


def _read_server_rules(r, version, in_cipher):
    return dict(rules=[r.str() for _ in range(r.u8())])


_READERS = (
    _read_prelogin, _read_login, _read_error, _read_add_cell, _read_remove_cell,
    _read_update_cells, _read_input, _read_action, _read_add_pellets, _read_remove_pellets,
    _read_grow_pellet, _read_nothing, _read_leaderboard, _read_chat, _read_skin_data,
    _read_kick_player, _read_replay_request, _read_replay_challenge, _read_replay_data,
    _read_server_info_request, _read_server_info_response, _read_server_rules, _read_nothing)


def decode_packet(payload, version=VERSION, in_cipher=None):
    """One packet from its payload (type byte first). Encrypted parts use in_cipher, which
    advances; bytes after the last field are ignored, as the server does."""
    r = Reader(payload)
    packet_type = r.u8()
    if packet_type >= len(_READERS):
        raise ProtocolError("invalid packet type (%d)" % packet_type)
    return _packet(packet_type, **_READERS[packet_type](r, version, in_cipher))


# ---- Transports ----

class SocketTransport:
    """A TCP connection in the shape GameClient needs: sendall(bytes), recv(n) (b"" at the end,
    socket.timeout when the timeout set by settimeout passes), settimeout(seconds),
    shutdown_write() and close()."""

    def __init__(self, host="127.0.0.1", port=12345, timeout=10.0, sock=None):
        self.sock = sock if sock is not None else socket.create_connection((host, port), timeout=timeout)

    @classmethod
    def from_socket(cls, sock):
        """Wraps a connected socket (a socketpair end, an accepted connection)."""
        return cls(sock=sock)

    def sendall(self, data):
        self.sock.sendall(data)

    def recv(self, n):
        return self.sock.recv(n)

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def shutdown_write(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.sock.close()


# ---- The client ----

class GameClient:
    """One game connection. Every read is bounded by a timeout (default_timeout unless given).

    State kept from received packets:
      version, acknowledged, errors (every error reason received), closed
      cells: id -> dict(id, cell_type, x, y, size, color, account, nick, own)
      own_ids: ids of the add-cell packets marked own, while those cells exist
      pellets: id -> (x, y, size, color)
      chat: list of chat packets; leaderboard: the last leaderboard packet
      rules: the last rule lines; server_info: the last server-info response
      skins: account id -> {level: bytes} for completed levels
      replay_challenge: the last challenge bytes; replay_parts: the last replay data parts
      packets: every packet received (the most recent 10000)
    """

    def __init__(self, transport=None, host="127.0.0.1", port=12345, timeout=10.0,
                 auto_confirm_rules=True):
        self.transport = transport if transport is not None else SocketTransport(host, port, timeout)
        self.default_timeout = timeout
        self.auto_confirm_rules = auto_confirm_rules
        self.reader = FrameReader(MAX_PACKET_SIZE)
        self.pending = collections.deque()
        self.version = 0
        self.cookie = None
        self.key = None
        self.in_cipher = None
        self.out_cipher = None
        self.acknowledged = False
        self.closed = False
        self.errors = []
        self.cells = {}
        self.own_ids = set()
        self.pellets = {}
        self.chat = []
        self.leaderboard = None
        self.rules = None
        self.server_info = None
        self.skins = {}
        self.skin_parts = {}
        self.replay_challenge = None
        self.replay_parts = None
        self.packets = collections.deque(maxlen=10000)

    @classmethod
    def connect(cls, host="127.0.0.1", port=12345, timeout=10.0, **options):
        return cls(SocketTransport(host, port, timeout), timeout=timeout, **options)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- Sending --

    def send_raw(self, data):
        """Bytes straight onto the stream (for fault tests); bounded like the reads."""
        self.transport.settimeout(self.default_timeout)
        self.transport.sendall(bytes(data))

    def send_payload(self, payload):
        """Frames one packet and sends it."""
        self.send_raw(frame(payload))

    def init_ciphers(self, key):
        if self.in_cipher is not None:
            raise ProtocolError("cipher already initialized")
        self.in_cipher, self.out_cipher = client_ciphers(key)

    def prelogin(self, version=VERSION, cookie=None, key=None):
        """Announces the version and presents the cookie. The ciphers start, after the
        acknowledgement, with key, by default the local session secret of the cookie."""
        self.send_payload(encode_prelogin(version, cookie))
        self.version = version
        self.cookie = None if cookie is None else bytes(cookie)
        if key is None and cookie is not None:
            key = local_session_secret(cookie)
        self.key = key

    def wait_ack(self, timeout=None):
        """Waits for the empty error that acknowledges the pre-login and starts the ciphers;
        a non-empty reason raises Refused."""
        p = self.wait_for_type(PACKET_ERROR, timeout)
        if p.reason:
            raise Refused(p.reason)
        self.acknowledged = True
        if self.key is None:
            raise ProtocolError("no key for the ciphers")
        self.init_ciphers(self.key)
        return p

    def handshake(self, version=VERSION, cookie=None, key=None, timeout=None):
        """Pre-login and acknowledgement."""
        self.prelogin(version, cookie, key)
        return self.wait_ack(timeout)

    def login(self, nick, system_type=SYSTEM_TYPE_LINUX, system_flags=0):
        self.send_payload(encode_login(self.out_cipher, self.version, nick, system_type,
                                       system_flags))

    def join(self, nick, account=None, version=VERSION, system_type=SYSTEM_TYPE_LINUX,
             system_flags=0, timeout=None):
        """Handshake with a local account (a new one unless given) and login; returns the
        account."""
        if account is None:
            account = LocalAccount()
        self.handshake(version, account.cookie, account.session_secret, timeout)
        self.login(nick, system_type, system_flags)
        return account

    def send_input(self, x, y):
        self.send_payload(encode_input(x, y))

    def send_action(self, action, mass=0.0):
        self.send_payload(encode_action(action, mass))

    def split(self):
        self.send_action(ACTION_SPLIT)

    def eject(self):
        self.send_action(ACTION_EJECT_MASS)

    def send_chat(self, message, kind=CHAT_GLOBAL, style=0, account_id="", nick=""):
        self.send_payload(encode_chat(self.out_cipher, kind, message, style, account_id, nick))

    def send_skin_data(self, level, done, data, account_id=""):
        self.send_payload(encode_skin_data(self.out_cipher, level, done, data, account_id))

    def send_skin(self, level, data, chunk_size=1024):
        """Uploads one skin level in chunks, the last one marked; empty data is one empty
        last chunk. Returns the number of chunks."""
        data = bytes(data)
        chunk_size = min(chunk_size, skin_data_max_size(""))
        pieces = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)] or [b""]
        for i, piece in enumerate(pieces):
            self.send_skin_data(level, i == len(pieces) - 1, piece)
        return len(pieces)

    def kick_player(self, account_id, ban=False, reason="", cookie=b""):
        self.send_payload(encode_kick_player(self.out_cipher, account_id, ban, reason, cookie))

    def request_replay(self, start_time, end_time):
        self.send_payload(encode_replay_request(start_time, end_time))

    def send_replay_challenge(self, data):
        self.send_payload(encode_replay_challenge(data))

    def request_server_info(self, version=1):
        self.send_payload(encode_server_info_request(version))

    def confirm_rules(self):
        self.send_payload(encode_server_rules_confirm())

    def send_malformed(self, packet_type, fault):
        """One malformed packet (see malformed_packet) with this connection's version and
        out-cipher."""
        self.send_raw(malformed_packet(packet_type, fault, self.version, self.out_cipher))

    # -- Receiving --

    def _deadline(self, timeout):
        return time.monotonic() + (self.default_timeout if timeout is None else timeout)

    def _next(self, deadline):
        """The next decoded packet before the deadline."""
        while not self.pending:
            if self.closed:
                raise ConnectionClosed("connection closed by the server")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Timeout("no packet in time")
            self.transport.settimeout(remaining)
            try:
                data = self.transport.recv(65536)
            except (socket.timeout, TimeoutError):
                raise Timeout("no packet in time") from None
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
                continue
            self.pending.extend(self.reader.feed(data))
        p = decode_packet(self.pending.popleft(), self.version, self.in_cipher)
        self._apply(p)
        return p

    def read_packet(self, timeout=None):
        """The next packet; Timeout when none arrives in time, ConnectionClosed at the end."""
        return self._next(self._deadline(timeout))

    def wait_for(self, predicate, timeout=None):
        """Reads packets until one satisfies predicate and returns it."""
        deadline = self._deadline(timeout)
        seen = collections.Counter()
        while True:
            try:
                p = self._next(deadline)
            except Timeout:
                raise Timeout("no matching packet in time; received %s" % dict(seen)) from None
            if predicate(p):
                return p
            seen[p.name] += 1

    def wait_for_type(self, packet_type, timeout=None):
        return self.wait_for(lambda p: p.type == packet_type, timeout)

    def steer_and_see_it_move(self, distance=20, timeout=None):
        """Steers the first own cell at a point 400 units away, towards the middle of the map
        so that no border stops it, and waits until it has gone `distance` units that way."""
        cell = self.own_cells()[0]
        x, y = cell["x"], cell["y"]
        length = math.hypot(x, y)
        dx, dy = (-x / length, -y / length) if length > 1 else (1.0, 0.0)
        self.send_input(x + 400 * dx, y + 400 * dy)

        def gone():
            cells = self.own_cells()
            return cells and (cells[0]["x"] - x) * dx + (cells[0]["y"] - y) * dy >= distance

        try:
            self.wait_for(lambda p: p.type == PACKET_UPDATE_CELLS and gone(), timeout)
        except Timeout as e:
            now = [(c["x"], c["y"]) for c in self.own_cells()]
            raise Timeout("%s; the cell went from %s towards (%.2f, %.2f), now %s"
                          % (e, (x, y), dx, dy, now)) from None

    def collect(self, duration):
        """Every packet that arrives within duration seconds (stops early at the end)."""
        deadline = time.monotonic() + duration
        out = []
        while True:
            try:
                out.append(self._next(deadline))
            except (Timeout, ConnectionClosed):
                return out

    def wait_closed(self, timeout=None):
        """Reads until the server ends the connection; returns the packets read meanwhile."""
        deadline = self._deadline(timeout)
        out = []
        while True:
            try:
                out.append(self._next(deadline))
            except ConnectionClosed:
                return out

    def finish(self, timeout=None):
        """Ends the sending side and reads until the server closes; returns what came."""
        if hasattr(self.transport, "shutdown_write"):
            self.transport.shutdown_write()
        try:
            return self.wait_closed(timeout)
        finally:
            self.close()

    def close(self):
        self.transport.close()

    # -- State --

    def own_cells(self):
        return [self.cells[i] for i in sorted(self.own_ids) if i in self.cells]

    def chat_lines(self):
        return [c.message for c in self.chat]

    def _apply(self, p):
        self.packets.append(p)
        t = p.type
        if t == PACKET_ERROR:
            self.errors.append(p.reason)
        elif t == PACKET_ADD_CELL:
            self.cells[p.id] = dict(id=p.id, cell_type=p.cell_type, x=p.x, y=p.y, size=p.size,
                                    color=p.color, account=p.account, nick=p.nick, own=p.own)
            if p.own:
                self.own_ids.add(p.id)
        elif t == PACKET_REMOVE_CELL:
            self.cells.pop(p.id, None)
            self.own_ids.discard(p.id)
        elif t == PACKET_UPDATE_CELLS:
            for cell_id, x, y, size in p.cells:
                cell = self.cells.get(cell_id)
                if cell is not None:
                    cell.update(x=x, y=y, size=size)
        elif t == PACKET_ADD_PELLETS:
            for pellet_id, x, y, size, color in p.pellets:
                self.pellets[pellet_id] = (x, y, size, color)
        elif t == PACKET_REMOVE_PELLETS:
            for pellet_id in p.ids:
                self.pellets.pop(pellet_id, None)
        elif t == PACKET_GROW_PELLET:
            if p.id in self.pellets:
                x, y, _, color = self.pellets[p.id]
                self.pellets[p.id] = (x, y, p.size, color)
        elif t == PACKET_CLEAR_VIEW:
            self.pellets.clear()
        elif t == PACKET_LEADERBOARD:
            self.leaderboard = p
        elif t == PACKET_CHAT:
            self.chat.append(p)
        elif t == PACKET_SKIN_DATA:
            key = (p.account_id, p.level)
            self.skin_parts[key] = self.skin_parts.get(key, b"") + p.data
            if p.done:
                self.skins.setdefault(p.account_id, {})[p.level] = self.skin_parts.pop(key)
        elif t == PACKET_SERVER_INFO_RESPONSE:
            self.server_info = p
        elif t == PACKET_SERVER_RULES:
            self.rules = p.rules
            if self.auto_confirm_rules:
                self.confirm_rules()
        elif t == PACKET_REPLAY_CHALLENGE:
            self.replay_challenge = p.data
        elif t == PACKET_REPLAY_DATA:
            self.replay_parts = p.parts


# ---- Malformed input for fault tests ----

def garbage_stream(size, seed=0):
    """size random bytes (the same for the same seed)."""
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


def cut_frame(payload, keep=None):
    """A framed packet cut short: its prefix and only keep bytes (default half) of the
    payload. The receiver waits for the rest."""
    if keep is None:
        keep = len(payload) // 2
    if not 0 <= keep < len(payload):
        raise ValueError("keep must leave the frame incomplete")
    return varint(len(payload)) + bytes(payload[:keep])


def oversize_prefix(size=MAX_PACKET_SIZE + 1, body=16):
    """A length prefix above the packet limit (size below 2^32), followed by body bytes."""
    return varint(size) + bytes(body)


def huge_prefix():
    """A five-byte prefix whose value does not fit 32 bits."""
    return b"\xff\xff\xff\xff\x7f"


def malformed_prefix():
    """Five prefix bytes that all carry the continuation bit."""
    return b"\xff" * 5


# Faults by client packet type:
#   truncated      the body cut short (for encrypted packets: a valid block whose plaintext
#                  misses its last byte); for type-only packets there is nothing to cut
#   cut_block      the encrypted block cut short (its tag incomplete)
#   tampered       one ciphertext bit flipped inside a complete block
#   oversize       an encrypted block longer than the kind's maximum plaintext
#   trailing       the valid packet with extra bytes after the last field (readers ignore them)
#   zero_version   a pre-login with version 0
#   wrong_version  a login whose inner version differs from the announced one
#   unknown_type   a type byte past the last packet type
MALFORMED_CASES = (
    [(PACKET_PRELOGIN, "truncated"), (PACKET_PRELOGIN, "zero_version")]
    + [(t, f) for t in (PACKET_LOGIN, PACKET_CHAT, PACKET_SKIN_DATA, PACKET_KICK_PLAYER)
       for f in ("truncated", "cut_block", "tampered", "oversize")]
    + [(PACKET_LOGIN, "wrong_version")]
    + [(t, "truncated") for t in (PACKET_INPUT, PACKET_ACTION, PACKET_REPLAY_REQUEST,
                                  PACKET_REPLAY_CHALLENGE, PACKET_SERVER_INFO_REQUEST)]
    + [(PACKET_SERVER_RULES_CONFIRM, "trailing"), (None, "unknown_type")])

_SAMPLE_PLAINTEXT = {
    PACKET_CHAT: lambda v: chat_plaintext(CHAT_GLOBAL, "malformed"),
    PACKET_SKIN_DATA: lambda v: skin_data_plaintext(0, True, b"\x01\x02\x03"),
    PACKET_KICK_PLAYER: lambda v: kick_player_plaintext("guest-000000000000", False, "x", b"\x07"),
    PACKET_LOGIN: lambda v: login_plaintext(v, "malformed", SYSTEM_TYPE_LINUX),
}

_SAMPLE_PLAIN_PACKET = {
    PACKET_PRELOGIN: lambda v: encode_prelogin(v or VERSION, bytes(range(16))),
    PACKET_INPUT: lambda v: encode_input(1.0, 2.0),
    PACKET_ACTION: lambda v: encode_action(ACTION_INTERNAL_RESET_WITH_MASS, 1.0),
    PACKET_REPLAY_REQUEST: lambda v: encode_replay_request(1, 2),
    PACKET_REPLAY_CHALLENGE: lambda v: encode_replay_challenge(bytes(32)),
    PACKET_SERVER_INFO_REQUEST: lambda v: encode_server_info_request(1),
    PACKET_SERVER_RULES_CONFIRM: lambda v: encode_server_rules_confirm(),
}

_MAX_PLAINTEXT = {PACKET_LOGIN: MAX_LOGIN, PACKET_CHAT: MAX_CHAT, PACKET_SKIN_DATA: MAX_SKIN_DATA,
                  PACKET_KICK_PLAYER: MAX_KICK}


def malformed_packet(packet_type, fault, version=VERSION, out_cipher=None):
    """One complete frame carrying a malformed packet of packet_type (see MALFORMED_CASES).
    Encrypted faults draw from out_cipher as a real packet would, so the frame must be sent on
    that connection and no packet built after it can be trusted: the receiver fails the
    connection."""
    if fault == "unknown_type":
        return frame(bytes([len(PACKET_NAMES)]))
    if fault == "zero_version":
        return frame(encode_prelogin(0, None))
    if packet_type in _SAMPLE_PLAINTEXT:
        plain = _SAMPLE_PLAINTEXT[packet_type](version)
        cipher = _need_cipher(out_cipher)
        if fault == "truncated":
            return frame(bytes([packet_type]) + cipher.encrypt(plain[:-1]))
        if fault == "wrong_version":
            other = 1 if version != 1 else 2
            return frame(bytes([packet_type]) + cipher.encrypt(login_plaintext(other, "x")))
        if fault == "cut_block":
            return frame(bytes([packet_type]) + cipher.encrypt(plain)[:-1])
        if fault == "tampered":
            block = bytearray(cipher.encrypt(plain))
            block[len(varint(len(plain)))] ^= 0x01  # first ciphertext byte
            return frame(bytes([packet_type]) + bytes(block))
        if fault == "oversize":
            big = plain + bytes(_MAX_PLAINTEXT[packet_type] + 1 - len(plain))
            return frame(bytes([packet_type]) + cipher.encrypt(big))
    elif packet_type in _SAMPLE_PLAIN_PACKET:
        payload = _SAMPLE_PLAIN_PACKET[packet_type](version)
        if fault == "truncated" and len(payload) > 1:
            return frame(payload[:-1])
        if fault == "trailing":
            return frame(payload + b"\x00\x01\x02")
    raise ValueError("no fault %r for packet type %r" % (fault, packet_type))
