"""The client side of WebSocket (RFC 6455) for tests, standard library only.

Speaking the game protocol through the proxy: open a transport and use it like a socket.

    transport = WebSocketTransport.connect("127.0.0.1", port, timeout=10)
    transport.sendall(data)   # data goes out as one masked binary message
    chunk = transport.recv(n) # 1 to n bytes of the byte stream carried by the server's
                              # messages; b"" once the server closed; raises TimeoutError when
                              # nothing arrived within the timeout
    transport.settimeout(seconds)
    transport.close()         # close handshake, then the socket is closed

Message boundaries carry no meaning for the transport: bytes of one message may be returned
by several recv calls, and one recv never spans two messages. Pings are answered with pongs.
This is the shape GameClient of blobverse_client takes (its TimeoutError is socket.timeout).
There is no shutdown_write: a WebSocket cannot half-close, and the proxy ends both
connections at the first close frame.

Lower level, for tests of the protocol itself:

    ws = WebSocket.connect(host, port, timeout=10, headers=None)
        handshake with the given request headers (default: a valid upgrade request with a new
        key); raises HandshakeError(response bytes) unless the server answers 101 with the
        right Sec-WebSocket-Accept
    ws.send_frame(opcode, payload, fin=True, masked=True, length_form=None, rsv=0)
        length_form 7, 16 or 64 forces a length encoding (default: the shortest)
    ws.send_binary(data), ws.send_ping(data), ws.send_close(payload=b"")
    ws.recv_frame() -> (opcode, payload), or None when the server closed the TCP connection
    ws.sock, ws.close_socket()
    encode_frame(...), accept_value(key), request_bytes(headers), read_response(sock)
"""

import base64
import hashlib
import os
import socket
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONTINUATION = 0
OP_TEXT = 1
OP_BINARY = 2
OP_CLOSE = 8
OP_PING = 9
OP_PONG = 10


class HandshakeError(Exception):
    """The server did not accept the upgrade; args[0] is everything it sent before closing."""


def accept_value(key):
    """The Sec-WebSocket-Accept text the server must answer to a key (str)."""
    digest = hashlib.sha1(key.encode("ascii") + GUID).digest()
    return base64.b64encode(digest).decode("ascii")


def new_key():
    return base64.b64encode(os.urandom(16)).decode("ascii")


def default_headers(key):
    return [
        ("Host", "127.0.0.1"),
        ("Upgrade", "websocket"),
        ("Connection", "Upgrade"),
        ("Sec-WebSocket-Key", key),
        ("Sec-WebSocket-Version", "13"),
    ]


def request_bytes(headers, request_line="GET / HTTP/1.1"):
    """The request text: the request line, one "Name: value" line per pair, an empty line."""
    lines = [request_line] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def read_response(sock):
    """Reads up to the end of the response header; returns (header bytes, bytes after it).
    When the server closes first, the header is everything it sent and the rest is None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return data, None
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def encode_frame(opcode, payload, fin=True, masked=True, length_form=None, rsv=0, mask=None):
    """One frame as bytes. rsv sets the three reserved bits (0 to 7)."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    mask_bit = 0x80 if masked else 0
    form = length_form or (7 if n < 126 else 16 if n <= 0xFFFF else 64)
    if form == 7:
        head += bytes([mask_bit | n])
    elif form == 16:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    mask = mask if mask is not None else os.urandom(4)
    return head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(payload))


class WebSocket:
    def __init__(self, sock, pending=b""):
        self.sock = sock
        self.pending = pending  # received bytes not yet taken as frames

    @classmethod
    def connect(cls, host, port, timeout=10, headers=None, key=None):
        key = key or new_key()
        sock = socket.create_connection((host, port), timeout=timeout)
        try:
            sock.sendall(request_bytes(headers if headers is not None else default_headers(key)))
            header, rest = read_response(sock)
            status = header.split(b"\r\n", 1)[0]
            wanted = f"Sec-WebSocket-Accept: {accept_value(key)}\r\n".encode()
            if rest is None or not status.startswith(b"HTTP/1.1 101 ") or wanted not in header:
                raise HandshakeError(header)
        except BaseException:
            sock.close()
            raise
        return cls(sock, rest)

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def send_frame(self, opcode, payload, **options):
        self.sock.sendall(encode_frame(opcode, payload, **options))

    def send_binary(self, data):
        self.send_frame(OP_BINARY, data)

    def send_ping(self, data):
        self.send_frame(OP_PING, data)

    def send_close(self, payload=b""):
        self.send_frame(OP_CLOSE, payload)

    def _fill(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.pending += chunk
        return True

    def recv_frame(self):
        """(opcode, payload) of the next frame, unmasked if needed; None at end of stream."""
        if not self._fill(2):
            return None
        b0, b1 = self.pending[0], self.pending[1]
        n, pos = b1 & 127, 2
        if n == 126:
            if not self._fill(4):
                return None
            n, pos = struct.unpack(">H", self.pending[2:4])[0], 4
        elif n == 127:
            if not self._fill(10):
                return None
            n, pos = struct.unpack(">Q", self.pending[2:10])[0], 10
        mask = None
        if b1 & 0x80:
            if not self._fill(pos + 4):
                return None
            mask, pos = self.pending[pos:pos + 4], pos + 4
        if not self._fill(pos + n):
            return None
        payload = self.pending[pos:pos + n]
        self.pending = self.pending[pos + n:]
        if mask:
            payload = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
        return b0 & 15, payload

    def close_socket(self):
        self.sock.close()


class WebSocketTransport:
    """A byte stream over binary messages, with socket-like sendall and recv."""

    def __init__(self, ws):
        self.ws = ws
        self.buffer = b""
        self.closed = False

    @classmethod
    def connect(cls, host, port, timeout=10):
        return cls(WebSocket.connect(host, port, timeout=timeout))

    def settimeout(self, seconds):
        self.ws.settimeout(seconds)

    def sendall(self, data):
        self.ws.send_binary(bytes(data))

    def recv(self, n):
        while not self.buffer and not self.closed:
            try:
                frame = self.ws.recv_frame()
            except socket.timeout as e:
                raise TimeoutError("no data from the WebSocket server") from e
            if frame is None:
                self.closed = True
            elif frame[0] == OP_CLOSE:
                self._answer_close()
            elif frame[0] == OP_PING:
                self.ws.send_frame(OP_PONG, frame[1])
            elif frame[0] != OP_PONG:
                self.buffer = frame[1]
        chunk, self.buffer = self.buffer[:n], self.buffer[n:]
        return chunk

    def _answer_close(self):
        self.closed = True
        try:
            self.ws.send_close()
        except OSError:
            pass

    def close(self):
        """Starts the close handshake unless the server did, then closes the socket."""
        if not self.closed:
            try:
                self.ws.send_close()
                while True:
                    frame = self.ws.recv_frame()
                    if frame is None or frame[0] == OP_CLOSE:
                        break
            except OSError:
                pass
            self.closed = True
        self.ws.close_socket()
