"""The master-server protocol for tests, in Python: the codes, the wire elements, the default
authentication group, the serialized-value writer for account.dat, and `FakeMaster`, a master
server on loopback that serves the game server's five exchanges (create account, log in,
validate, client info, moderation action) and can be told to break them.

FakeMaster knobs:
  accounts   id bytes -> Account(secret, features, permissions)
  cookies    cookie bytes -> (account id bytes, features, permissions, session secret)
  corrupt    commands whose final tag is sent with one bit flipped
  silent     commands that are accepted and never answered (until stop)
  refuse_logins   account ids whose log-in is refused although the master knows them
  received   moderation plaintexts as dicts; log: one (command, outcome) per exchange
"""

import hashlib
import hmac
import os
import secrets
import socket
import struct
import threading

import blobverse_client as bc

(MSG_CREATE_ACCOUNT, MSG_CREATE_ACCOUNT_WEB, MSG_LOGIN_ACCOUNT, MSG_LIST_SERVERS,
 MSG_CONNECT_SERVER, MSG_GET_CLIENT_INFO, MSG_GET_ACCOUNT_INFO, MSG_REPORT_PLAYER,
 MSG_GET_MODERATION_COOKIE, MSG_MODERATION_ACTION, MSG_VALIDATE_ACCOUNT) = range(11)
(MSG_SUCCESS, MSG_ERROR_SERVER_FAILURE, MSG_ERROR_UNSUPPORTED_VERSION, MSG_ERROR_UNKNOWN_COMMAND,
 MSG_ERROR_INVALID_REQUEST, MSG_ERROR_INVALID_LOGIN, MSG_ERROR_INVALID_COOKIE) = range(7)
MASTER_VERSION = 1

MODULUS = int(
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a0879"
    "8e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b"
    "0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff", 16)

MITM = "master server authentication failed (possible man in the middle attack)"
BAD_KEYS = "invalid key parameters (possible man in the middle attack)"


def sha256(data):
    return hashlib.sha256(bytes(data)).digest()


def hmac_sha256(key, message):
    return hmac.new(bytes(key), bytes(message), hashlib.sha256).digest()


def le(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "little")


def bignum(n):
    data = le(n)
    return struct.pack("<H", len(data)) + data


def bytes8(data):
    return bytes([len(data)]) + bytes(data)


def status(code, text=""):
    if code == MSG_SUCCESS:
        return b"\0"
    data = text.encode("utf-8")
    return bytes([code]) + struct.pack("<H", len(data)) + data


# ---- Serialized values (account.dat) ----

def _count(kind, n):
    if n <= 12:
        return bytes([(n << 4) | kind])
    if n <= 255:
        return bytes([(13 << 4) | kind, n])
    if n <= 65535:
        return bytes([(14 << 4) | kind]) + struct.pack("<H", n)
    return bytes([(15 << 4) | kind]) + struct.pack("<I", n)


def serialize(value):
    """Integers, byte strings (1-byte arrays) and lists holding at least one byte string."""
    if isinstance(value, int):
        if value == 0:
            return b"\0"
        if 1 <= value <= 255:
            return bytes([1, value])
        if 256 <= value <= 65535:
            return b"\x02" + struct.pack("<H", value)
        return b"\x03" + struct.pack("<I", value & 0xFFFFFFFF)
    if isinstance(value, (bytes, bytearray)):
        return _count(9, len(value)) + bytes(value)
    return _count(8, len(value)) + b"".join(serialize(v) for v in value)


def account_file(account_id, secret, features, permissions):
    return serialize([1, account_id, secret, features, permissions])


# ---- A stand-in master server ----

class Account:
    def __init__(self, secret, features=0, permissions=0):
        self.secret = bytes(secret)
        self.features = features
        self.permissions = permissions


class Refusal(Exception):
    pass


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.out = bytearray()

    def read(self, n):
        data = bytearray()
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise EOFError("end of stream")
            data += part
        return bytes(data)

    def u8(self):
        return self.read(1)[0]

    def bytes8(self):
        return self.read(self.u8())

    def bignum(self):
        n = struct.unpack("<H", self.read(2))[0]
        return int.from_bytes(self.read(n), "little")

    def send(self, data):
        self.sock.sendall(bytes(data))

    def refuse(self, code, text):
        self.send(status(code, text))
        raise Refusal(text)


class FakeMaster:
    def __init__(self):
        self.private_key = secrets.randbelow(MODULUS - 3) + 2
        self.public_key = pow(2, self.private_key, MODULUS)
        self.accounts = {}
        self.cookies = {}
        self.corrupt = set()
        self.silent = set()
        self.refuse_logins = set()
        self.login_bits = (0x06, 0x03)
        self.received = []
        self.log = []
        self.created = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def settings(self):
        """The server.json keys that point a game server here."""
        return {"master_host": "127.0.0.1", "master_port": self.port,
                "master_public_key": "%x" % self.public_key}

    def add_account(self, account_id, secret=None, features=0, permissions=0):
        account = Account(secret or os.urandom(32), features, permissions)
        self.accounts[bytes(account_id)] = account
        return account

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()

    def events(self, command):
        with self.lock:
            return [outcome for c, outcome in self.log if c == command]

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        sock.settimeout(10)
        conn = Conn(sock)
        command = None
        try:
            version, command = conn.read(2)
            if command in self.silent:
                self.stopping.wait(60)
                return
            handler = {MSG_CREATE_ACCOUNT: self._create, MSG_LOGIN_ACCOUNT: self._login,
                       MSG_VALIDATE_ACCOUNT: self._validate, MSG_GET_CLIENT_INFO: self._client_info,
                       MSG_MODERATION_ACTION: self._moderation}.get(command)
            if version != MASTER_VERSION or handler is None:
                conn.refuse(MSG_ERROR_UNKNOWN_COMMAND, "unknown command")
            outcome = handler(conn)
        except Refusal as e:
            outcome = "refused: %s" % e
        except (OSError, EOFError) as e:
            outcome = "broken: %s" % e
        finally:
            sock.close()
        with self.lock:
            self.log.append((command, outcome))

    def _tag(self, command, tag):
        if command in self.corrupt:
            return bytes([tag[0] ^ 1]) + tag[1:]
        return tag

    def _proof(self, conn):
        account_id = conn.bytes8()
        proof = conn.read(32)
        account = self.accounts.get(account_id)
        return account_id, account, account is not None and hmac.compare_digest(
            sha256(account.secret), proof)

    def _challenge(self, conn, account, extra):
        challenge = os.urandom(32)
        conn.send(status(MSG_SUCCESS) + challenge)
        if not hmac.compare_digest(conn.read(32), hmac_sha256(account.secret, challenge + extra)):
            conn.refuse(MSG_ERROR_INVALID_LOGIN, "invalid login")

    def _create(self, conn):
        y = secrets.randbelow(MODULUS - 3) + 2
        conn.send(status(MSG_SUCCESS) + bignum(2) + bignum(MODULUS) + bignum(pow(2, y, MODULUS)))
        if conn.u8() != 1:
            conn.refuse(MSG_ERROR_INVALID_REQUEST, "invalid request")
        auth_public, public = conn.bignum(), conn.bignum()
        secret = sha256(le(pow(public, y, MODULUS)))
        with self.lock:
            self.created += 1
            account_id = b"server-%d" % self.created
        self.accounts[account_id] = Account(secret)
        auth_shared = le(pow(auth_public, self.private_key, MODULUS))
        tag = hmac_sha256(auth_shared, bytes8(account_id) + secret)
        conn.send(status(MSG_SUCCESS) + bytes8(account_id) + self._tag(MSG_CREATE_ACCOUNT, tag))
        return "created " + account_id.decode()

    def _login(self, conn):
        account_id, account, ok = self._proof(conn)
        client_challenge = conn.read(32)
        if not ok or account_id in self.refuse_logins:
            conn.refuse(MSG_ERROR_INVALID_LOGIN, "invalid login")
        self._challenge(conn, account, client_challenge)
        account.features, account.permissions = self.login_bits
        data = struct.pack("<ii", account.features, account.permissions)
        tag = hmac_sha256(account.secret, client_challenge + bytes8(data))
        conn.send(status(MSG_SUCCESS) + bytes8(data) + self._tag(MSG_LOGIN_ACCOUNT, tag))
        return "logged in " + account_id.decode()

    def _validate(self, conn):
        account_id = conn.bytes8()
        proofs = conn.read(32), conn.read(32)
        if conn.u8() != 1:
            conn.refuse(MSG_ERROR_INVALID_REQUEST, "invalid request")
        auth_public = conn.bignum()
        account = self.accounts.get(account_id)
        result = int(account is not None and sha256(account.secret) in proofs)
        tag = hmac_sha256(le(pow(auth_public, self.private_key, MODULUS)),
                          bytes([result]) + bytes8(account_id))
        conn.send(status(MSG_SUCCESS) + bytes([result]) + self._tag(MSG_VALIDATE_ACCOUNT, tag))
        return "valid %d" % result

    def _client_info(self, conn):
        account_id, account, ok = self._proof(conn)
        cookie = conn.bytes8()
        r = conn.read(32)
        if not ok:
            conn.refuse(MSG_ERROR_INVALID_LOGIN, "invalid login")
        self._challenge(conn, account, bytes8(cookie) + r)
        info = self.cookies.get(cookie)
        if info is None:
            conn.refuse(MSG_ERROR_INVALID_COOKIE, "invalid cookie")
        player_id, features, permissions, session_secret = info
        m = os.urandom(32)
        request_secret = hmac_sha256(account.secret, m + r)
        cipher = bc.SHA256Cipher(request_secret)
        encrypted_secret = cipher.process(session_secret)
        data = cipher.process(bytes8(player_id) + struct.pack("<ii", features, permissions))
        tag = hmac_sha256(request_secret, data)
        conn.send(status(MSG_SUCCESS) + m + encrypted_secret + bytes8(data)
                  + self._tag(MSG_GET_CLIENT_INFO, tag))
        return "client info " + player_id.decode()

    def _moderation(self, conn):
        account_id, account, ok = self._proof(conn)
        r = conn.read(32)
        if not ok:
            conn.refuse(MSG_ERROR_INVALID_LOGIN, "invalid login")
        self._challenge(conn, account, r)
        m = os.urandom(32)
        conn.send(status(MSG_SUCCESS) + m)
        cipher = bc.SHA256Cipher(hmac_sha256(account.secret, m + r))
        length, shift = 0, 0
        for _ in range(5):
            b = conn.u8()
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if length > 8192:
            conn.refuse(MSG_ERROR_INVALID_REQUEST, "invalid request")
        mac_key = cipher.keystream(32)
        text, tag = conn.read(length), conn.read(32)
        if not hmac.compare_digest(tag, hmac_sha256(mac_key, text)):
            conn.refuse(MSG_ERROR_INVALID_REQUEST, "invalid request")
        plain = bc.Reader(cipher.process(text))
        action = dict(moderator=plain.bytes8(), reported=plain.bytes8(), nick=plain.bytes8(),
                      ban=plain.u8())
        action["reason"] = plain.take(plain.u16())
        action["cookie"] = plain.bytes8()
        with self.lock:
            self.received.append(action)
        conn.send(status(MSG_SUCCESS))
        return "moderation"


# ---- The player side ----

class MasterRefusal(Exception):
    """A status other than success, with the master's text."""

    def __init__(self, code, text):
        super().__init__("%d %s" % (code, text))
        self.code = code
        self.text = text


def read_status(conn):
    code = conn.u8()
    if code != MSG_SUCCESS:
        n = struct.unpack("<H", conn.read(2))[0]
        raise MasterRefusal(code, conn.read(n).decode("utf-8", "replace"))


class Player:
    """A player's requests to a master server: one connection per request, the key exchange
    with the master's long-term public key, an encrypted request and an encrypted answer."""

    def __init__(self, port, master_public_key, host="127.0.0.1", modulus=MODULUS, timeout=30):
        self.address = (host, port)
        self.master_public_key = master_public_key
        self.modulus = modulus
        self.timeout = timeout
        self.token = None

    def request(self, command, body):
        sock = socket.create_connection(self.address, self.timeout)
        try:
            conn = Conn(sock)
            a = secrets.randbelow(self.modulus - 3) + 2
            marker = b"\0" if command == MSG_LOGIN_ACCOUNT else b""
            conn.send(bytes([MASTER_VERSION, command]) + marker + b"\x01"
                      + bignum(pow(2, a, self.modulus)))
            read_status(conn)
            nonce = conn.read(32)
            key = hmac_sha256(le(pow(self.master_public_key, a, self.modulus)), nonce)
            out_cipher = bc.SHA256Cipher(sha256(b"client" + key))
            in_cipher = bc.SHA256Cipher(sha256(b"server" + key))
            conn.send(out_cipher.encrypt(body, 8192))
            read_status(conn)
            # the answer block: length prefix, ciphertext, tag
            prefix = bytearray()
            while True:
                b = conn.u8()
                prefix.append(b)
                if not b & 0x80 or len(prefix) == 5:
                    break
            size = 0
            for i, b in enumerate(prefix):
                size |= (b & 0x7F) << (7 * i)
            if size > 8192:
                raise bc.ProtocolError("tried to decrypt bigger data")
            block = bytes(prefix) + conn.read(size + 32)
            return bc.Reader(in_cipher.decrypt(bc.Reader(block), 8192))
        finally:
            sock.close()

    def create_account(self, name, password):
        answer = self.request(MSG_CREATE_ACCOUNT_WEB, bytes8(name.encode()) + bytes8(password.encode()))
        return answer.bytes8().decode()

    def login(self, name, password):
        answer = self.request(MSG_LOGIN_ACCOUNT, bytes8(name.encode()) + bytes8(password.encode()))
        self.token = answer.take(32)
        return dict(features=answer.i32(), permissions=answer.i32(), lifetime=answer.i32())

    def list_servers(self):
        answer = self.request(MSG_LIST_SERVERS, b"")
        servers = []
        for _ in range(answer.u16()):
            servers.append(dict(id=answer.bytes8().decode(), host=answer.bytes8().decode(),
                                port=answer.u16(), players=answer.u16(), age=answer.i32()))
        return servers

    def connect_server(self, server_id):
        answer = self.request(MSG_CONNECT_SERVER, self.token + bytes8(server_id.encode()))
        return dict(cookie=answer.bytes8(), session_secret=answer.take(32), lifetime=answer.i32())

    def account_info(self):
        answer = self.request(MSG_GET_ACCOUNT_INFO, self.token)
        return dict(id=answer.bytes8().decode(), features=answer.i32(), permissions=answer.i32(),
                    banned=answer.u8(), reports=answer.i32())

    def report(self, account_id, server_id, reason):
        data = reason.encode()
        self.request(MSG_REPORT_PLAYER, self.token + bytes8(account_id.encode())
                     + bytes8(server_id.encode()) + struct.pack("<H", len(data)) + data)

    def moderation_cookie(self, server_id):
        answer = self.request(MSG_GET_MODERATION_COOKIE, self.token + bytes8(server_id.encode()))
        return dict(cookie=answer.bytes8(), lifetime=answer.i32())


def server_client_info(port, server_id, secret, cookie, host="127.0.0.1", timeout=30):
    """A game server's client-info exchange: (player id, features, permissions, session secret)."""
    with socket.create_connection((host, port), timeout) as sock:
        conn = Conn(sock)
        r = os.urandom(32)
        conn.send(bytes([MASTER_VERSION, MSG_GET_CLIENT_INFO]) + bytes8(server_id)
                  + sha256(secret) + bytes8(cookie) + r)
        read_status(conn)
        challenge = conn.read(32)
        conn.send(hmac_sha256(secret, challenge + bytes8(cookie) + r))
        read_status(conn)
        m, encrypted = conn.read(32), conn.read(32)
        request_secret = hmac_sha256(secret, m + r)
        cipher = bc.SHA256Cipher(request_secret)
        session_secret = cipher.process(encrypted)
        data = conn.bytes8()
        if not hmac.compare_digest(conn.read(32), hmac_sha256(request_secret, data)):
            raise bc.ProtocolError(MITM)
        plain = bc.Reader(cipher.process(data))
        return plain.bytes8(), plain.i32(), plain.i32(), session_secret
