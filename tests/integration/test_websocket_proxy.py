"""The WebSocket proxy (blobverse/util/websocket_proxy) run by build/oriel between a Python
WebSocket client and a Python game listener, all on loopback: the handshake and its refusals,
the frame checks, pings, bursts in both directions and every way a relay ends. One proxy
process serves all tests, so each failing relay also shows that the acceptor lives on."""

import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import build_path
from websocket_client import (OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, HandshakeError, WebSocket,
                              WebSocketTransport, default_headers, encode_frame, new_key,
                              read_response, request_bytes)

PROXY = r"""
import "blobverse/util/websocket_proxy";

// args: proxy port, game port, a second proxy port, its game port (nothing listens there),
// and how long to run in ms.
function main(args) {
    web_socket_proxy_create(string_parse_int(args[0]), "127.0.0.1", string_parse_int(args[1]));
    web_socket_proxy_create(string_parse_int(args[2]), "127.0.0.1", string_parse_int(args[3]));
    log("proxies started");
    task_sleep(string_parse_int(args[4]));
    return 0;
}
"""

TIMEOUT = 10          # seconds for every socket operation and every wait
RUN_MS = 240000       # the proxy process ends by itself after this long


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when a socket listens on the TCP port (read from /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def refusal_response(sock):
    """What the proxy sent before closing; a reset (the proxy left request bytes unread)
    counts as closing. Fails when the proxy kept the connection open."""
    try:
        header, rest = read_response(sock)
    except ConnectionResetError:
        return b""
    assert rest is None, f"the proxy answered {header!r} and stayed open"
    return header


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class ErrorLog:
    """Collects the proxy's standard error lines from a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, text, start=0):
        """The first line from index start on that contains text, waiting up to TIMEOUT."""
        deadline = time.monotonic() + TIMEOUT
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{text!r} not logged; log: {self.lines[start:]!r}")
                self.cond.wait(left)


class WebSocketProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        path = os.path.join(cls.folder.name, "proxy.orl")
        with open(path, "w") as f:
            f.write(PROXY)
        cls.game = socket.socket()
        cls.game.bind(("127.0.0.1", 0))
        cls.game.listen(16)
        cls.game.settimeout(TIMEOUT)
        cls.proxy_port, cls.lost_proxy_port, cls.lost_game_port = free_port(), free_port(), free_port()
        cls.proc = subprocess.Popen(
            [build_path("oriel"), path, str(cls.proxy_port), str(cls.game.getsockname()[1]),
             str(cls.lost_proxy_port), str(cls.lost_game_port), str(RUN_MS)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cls.log = ErrorLog(cls.proc.stderr)
        cls.log.wait_for("proxies started")
        deadline = time.monotonic() + TIMEOUT
        while not (listening(cls.proxy_port) and listening(cls.lost_proxy_port)):
            if time.monotonic() > deadline or cls.proc.poll() is not None:
                cls.tearDownClass()
                raise AssertionError("the proxies do not listen")
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
        cls.proc.wait(timeout=TIMEOUT)
        cls.game.close()
        cls.folder.cleanup()

    def tearDown(self):
        self.assertIsNone(self.proc.poll(), "the proxy process ended")

    # ---- helpers ----

    def accept_game(self):
        conn, _ = self.game.accept()
        conn.settimeout(TIMEOUT)
        self.addCleanup(conn.close)
        return conn

    def open(self, headers=None, key=None):
        """A handshaken browser and the game connection its relay opened."""
        ws = WebSocket.connect("127.0.0.1", self.proxy_port, timeout=TIMEOUT, headers=headers, key=key)
        self.addCleanup(ws.close_socket)
        return ws, self.accept_game()

    def raw_browser(self, port=None):
        sock = socket.create_connection(("127.0.0.1", port or self.proxy_port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        return sock

    def assert_relayed(self, ws, game, data=b"ping-pong"):
        ws.send_binary(data)
        self.assertEqual(receive_exactly(game, len(data)), data)
        game.sendall(data[::-1])
        self.assertEqual(ws.recv_frame(), (OP_BINARY, data[::-1]))

    def assert_browser_closed(self, ws):
        """The proxy ended this browser's connection (a reset counts: it may leave bytes of
        the broken frame unread)."""
        try:
            self.assertIsNone(ws.recv_frame())
        except ConnectionResetError:
            pass

    def assert_refused(self, request, message, half_close=False):
        """A request that the proxy answers by closing both connections and logging message."""
        mark = self.log.mark()
        browser = self.raw_browser()
        browser.sendall(request)
        if half_close:
            browser.shutdown(socket.SHUT_WR)
        game = self.accept_game()  # the relay reaches the game server before the handshake
        self.assertEqual(refusal_response(browser), b"")
        self.assertEqual(game.recv(16), b"")
        self.log.wait_for(message, mark)

    # ---- handshake ----

    def test_handshake_and_relay_both_ways(self):
        # The key of the RFC's example; the client checks the accept value it gets back.
        ws, game = self.open(key="dGhlIHNhbXBsZSBub25jZQ==")
        self.assert_relayed(ws, game, b"hello game")
        for size in (0, 125, 126, 65535, 65536, 300000):
            data = bytes((i * 7 + size) % 256 for i in range(size))
            ws.send_binary(data)
            self.assertEqual(receive_exactly(game, size), data, size)
        game.sendall(b"")
        self.assert_relayed(ws, game, b"still there")

    def test_silent_browser_is_closed_when_its_head_wait_ends(self):
        # A connection that never sends its request head is closed, with nothing sent, once
        # its 10 s have passed; meanwhile other browsers are served as usual.
        silent = self.raw_browser()
        silent.settimeout(TIMEOUT + 10)
        started = time.monotonic()
        ws, game = self.open()
        self.assert_relayed(ws, game)
        self.assertEqual(silent.recv(16), b"")
        self.assertGreaterEqual(time.monotonic() - started, 9)

    def test_handshake_refusals(self):
        key = new_key()
        valid = default_headers(key)

        def replaced(name, value):
            return [(n, value if n == name else v) for n, v in valid]

        cases = [
            (request_bytes(replaced("Upgrade", "WebSocket")), "not websocket request"),
            (request_bytes(replaced("Sec-WebSocket-Version", "8")), "unsupported websocket version"),
            (request_bytes([h for h in valid if h[0] != "Sec-WebSocket-Key"]), "websocket key missing"),
            (request_bytes(valid, "POST / HTTP/1.1"), "invalid header"),
            (request_bytes(valid, "GET / HTTP/1.0"), "invalid header"),
            (request_bytes(valid + [("X-Broken", "x")]).replace(b"X-Broken: x", b"X-Broken x"),
             "invalid header"),
            (request_bytes(valid + [("X-Long", "a" * 5000)]), "exceeded maximum line length"),
        ]
        for request, message in cases:
            with self.subTest(message=message, request=request[:40]):
                self.assert_refused(request, message)
        # The stream ending inside the header ends the header.
        self.assert_refused(b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n", "unsupported websocket version",
                            half_close=True)

    def test_header_names_ignore_case_and_values_are_trimmed(self):
        key = new_key()
        headers = [("UPGRADE", "websocket"), ("sec-websocket-KEY", key),
                   ("Sec-WebSocket-Version", " 13 "), ("Upgrade", "websocket")]
        ws, game = self.open(headers=headers, key=key)
        self.assert_relayed(ws, game)

    def test_at_most_128_distinct_header_names(self):
        key = new_key()
        base = default_headers(key)
        extra = lambda count: [(f"X-Extra-{i}", str(i)) for i in range(count)]
        # exactly 128 names, then 128 names over 200 lines (repeats replace earlier values)
        for headers in (base + extra(128 - len(base)),
                        base + extra(128 - len(base)) + [("x-extra-0", "again")] * 72):
            with self.subTest(lines=len(headers)):
                ws, game = self.open(headers=headers, key=key)
                self.assert_relayed(ws, game)
        self.assert_refused(request_bytes(base + extra(129 - len(base))), "too many headers")

    def test_frame_sent_with_the_request_is_kept(self):
        key = new_key()
        browser = self.raw_browser()
        browser.sendall(request_bytes(default_headers(key)) + encode_frame(OP_BINARY, b"early"))
        game = self.accept_game()
        header, rest = read_response(browser)
        self.assertTrue(header.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), header)
        self.assertEqual(receive_exactly(game, 5), b"early")

    def test_unreachable_game_server_ends_the_relay(self):
        mark = self.log.mark()
        browser = self.raw_browser(self.lost_proxy_port)
        browser.sendall(request_bytes(default_headers(new_key())))
        self.assertEqual(refusal_response(browser), b"")
        self.log.wait_for(f"can't connect to 127.0.0.1:{self.lost_game_port}", mark)

    # ---- frames ----

    def test_frame_errors_end_only_their_relay(self):
        cases = [
            (encode_frame(OP_BINARY, b"x" * 100, length_form=16), "extended encoding for small length"),
            (encode_frame(OP_BINARY, b"x" * 1000, length_form=64), "extended encoding for small length"),
            (encode_frame(OP_BINARY, b"unmasked", masked=False), "client is not using masking"),
            (encode_frame(OP_BINARY, b"x", rsv=4), "reserved bits should be zero"),
            (encode_frame(3, b"x"), "client used reserved opcodes"),
            (encode_frame(11, b"x"), "client used reserved opcodes"),
            (b"\x82\xff" + struct.pack(">Q", 1 << 32), "message too long"),
            (b"\x82\xff" + struct.pack(">Q", 1 << 31), "message too long"),
            (b"\x82\xff" + struct.pack(">Q", 1048577), "maximum message size exceeded"),
        ]
        for frame, message in cases:
            with self.subTest(message=message, frame=frame[:12]):
                mark = self.log.mark()
                ws, game = self.open()
                ws.send_binary(b"before")
                ws.sock.sendall(frame)
                self.log.wait_for(message, mark)
                self.assertEqual(receive_exactly(game, 7), b"before")
                self.assertEqual(game.recv(16), b"")
                self.assert_browser_closed(ws)
        ws, game = self.open()
        self.assert_relayed(ws, game)

    def test_largest_message_is_accepted(self):
        ws, game = self.open()
        data = bytes(i % 251 for i in range(1048576))
        ws.send_binary(data)
        self.assertEqual(receive_exactly(game, len(data)), data)

    def test_ping_is_answered_and_relaying_goes_on(self):
        ws, game = self.open()
        ws.send_binary(b"one")
        ws.send_ping(b"are you there")
        ws.send_frame(OP_PONG, b"unasked pong")
        ws.send_binary(b"two")
        self.assertEqual(ws.recv_frame(), (OP_PONG, b"are you there"))
        self.assertEqual(receive_exactly(game, 6), b"onetwo")
        self.assert_relayed(ws, game)

    def test_game_burst_arrives_as_several_messages(self):
        ws, game = self.open()
        data = bytes((i * 31 + 7) % 256 for i in range(50000))
        game.sendall(data)
        received, messages = b"", 0
        while len(received) < len(data):
            opcode, payload = ws.recv_frame()
            self.assertEqual(opcode, OP_BINARY)
            self.assertLessEqual(len(payload), 4096)
            received += payload
            messages += 1
        self.assertEqual(received, data)
        self.assertGreaterEqual(messages, 13)

    # ---- endings ----

    def test_browser_leaving_without_close_frame_closes_game_connection(self):
        ws, game = self.open()
        self.assert_relayed(ws, game)
        ws.close_socket()
        self.assertEqual(game.recv(16), b"")

    def test_close_handshake_from_the_browser(self):
        ws, game = self.open()
        ws.send_close(b"\x03\xe8")
        self.assertEqual(ws.recv_frame(), (OP_CLOSE, b""))
        self.assertIsNone(ws.recv_frame())
        self.assertEqual(game.recv(16), b"")

    def test_game_server_leaving_closes_the_browser(self):
        ws, game = self.open()
        game.sendall(b"last words")
        game.close()
        self.assertEqual(ws.recv_frame(), (OP_BINARY, b"last words"))
        self.assertEqual(ws.recv_frame(), (OP_CLOSE, b""))
        ws.send_close()
        self.assertIsNone(ws.recv_frame())

    # ---- the transport other tests use ----

    def test_transport_carries_a_byte_stream(self):
        transport = WebSocketTransport.connect("127.0.0.1", self.proxy_port, timeout=TIMEOUT)
        self.addCleanup(transport.close)
        game = self.accept_game()
        data = bytes(i % 256 for i in range(10000))
        transport.sendall(data[:3])
        transport.sendall(data[3:])
        self.assertEqual(receive_exactly(game, len(data)), data)
        game.sendall(data)
        received = b""
        while len(received) < len(data):
            chunk = transport.recv(3000)
            self.assertTrue(0 < len(chunk) <= 3000)
            received += chunk
        self.assertEqual(received, data)
        transport.settimeout(0.2)
        with self.assertRaises(TimeoutError):
            transport.recv(1)
        transport.settimeout(TIMEOUT)
        game.close()
        self.assertEqual(transport.recv(1), b"")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
