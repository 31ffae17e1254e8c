"""The WebSocket port of a running server also serves the web client's files over plain HTTP:
requests without an `upgrade` header get a file from the fixed table, 404, 405 or, for heads
past the size limits, 431; requests with one still get the WebSocket handshake."""

import json
import os
import socket
import unittest

import blobverse_client as bc
from harness import SOURCE_DIR
from server_harness import Server
from websocket_client import WebSocketTransport, default_headers, new_key, request_bytes

TIMEOUT = 10
WEB = os.path.join(SOURCE_DIR, "scripts", "web")
JS = "text/javascript; charset=utf-8"
FILES = [("/", "index.html", "text/html; charset=utf-8"), ("/style.css", "style.css", "text/css; charset=utf-8"),
         ("/main.js", "main.js", JS), ("/crypto.js", "crypto.js", JS), ("/protocol.js", "protocol.js", JS),
         ("/session.js", "session.js", JS), ("/world.js", "world.js", JS), ("/render.js", "render.js", JS)]


def http(port, request):
    """Sends raw request bytes, ends the sending side and reads the whole answer:
    (status code, headers with lower-case names, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/1.1 ") else None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def get(port, path, method="GET", extra=b""):
    return http(port, f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n".encode() + extra + b"\r\n")


class WebServing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server({"map_size": 3000})
        cls.server.start()
        cls.server.wait_for_line("websocket proxy listening on port", 10)
        cls.port = cls.server.websocket_port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_known_files_with_types_and_cache_headers(self):
        for path, name, content_type in FILES:
            with self.subTest(path=path):
                with open(os.path.join(WEB, name), "rb") as f:
                    content = f.read()
                status, headers, body = get(self.port, path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], content_type)
                self.assertEqual(int(headers["content-length"]), len(content))
                self.assertEqual(body, content)
                self.assertEqual(headers["cache-control"], "no-cache")
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                etag = headers["etag"]
                # the browser's revalidation: an unchanged file is not sent again
                status, headers, body = get(self.port, path, extra=f"If-None-Match: {etag}\r\n".encode())
                self.assertEqual((status, headers["etag"], body), (304, etag, b""))
                status, headers, body = get(self.port, path, extra=b'If-None-Match: "0"\r\n')
                self.assertEqual((status, body), (200, content))
                status, headers, body = get(self.port, path, "HEAD")
                self.assertEqual((status, int(headers["content-length"]), body), (200, len(content), b""))
        status, headers, body = get(self.port, "/?nick=x")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))

    def test_settings_tell_the_map_size(self):
        status, headers, body = get(self.port, "/settings.json")
        self.assertEqual((status, headers["content-type"]), (200, "application/json; charset=utf-8"))
        self.assertAlmostEqual(json.loads(body)["map_size"], 3000, places=2)

    def test_unknown_paths_are_not_found(self):
        for path in ("/nothing", "/index.html", "/web/index.html", "/../README.md", "/main.js/../main.js",
                     "//main.js", "/%2e%2e/scripts/web/main.js", "/blobverse/server/main.orl", "main.js"):
            with self.subTest(path=path):
                status, headers, body = get(self.port, path)
                self.assertEqual((status, body), (404, b"Not found\n"))

    def test_other_methods_are_not_allowed(self):
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            with self.subTest(method=method):
                status, headers, body = get(self.port, "/", method,
                                            b"Content-Length: 11\r\n\r\nhello=world" if method == "POST" else b"")
                self.assertEqual((status, headers["allow"]), (405, "GET, HEAD"))

    def test_header_limits(self):
        names = lambda n: "".join(f"X-Name-{i}: {i}\r\n" for i in range(n)).encode()
        # Host plus 127 more names is exactly the limit; one more is too many
        self.assertEqual(get(self.port, "/", extra=names(127))[0], 200)
        self.assertEqual(get(self.port, "/", extra=names(128))[0], 431)
        # lines of at most 4096 bytes before the LF, a CR counted
        fill = lambda n: b"X-Long: " + b"a" * (n - 9) + b"\r\n"
        self.assertEqual(get(self.port, "/", extra=fill(4096))[0], 200)
        self.assertEqual(get(self.port, "/", extra=fill(4097))[0], 431)
        self.assertEqual(get(self.port, "/" + "a" * 4096)[0], 431)
        for request in (b"GET /\r\n\r\n", b"GET / HTTP/1.1\r\nno colon here\r\n\r\n", b"GET  / HTTP/1.1\r\n\r\n",
                        b"GET / SPDY/3\r\n\r\n"):
            with self.subTest(request=request):
                self.assertEqual(http(self.port, request)[0], 400)

    def test_files_never_reach_the_game_server_but_websockets_do(self):
        for path, _, _ in FILES:
            get(self.port, path)
        self.assertEqual(self.server.count("connected"), 0, self.server.tail(10))
        # a wrong upgrade value is refused by the handshake, not served
        headers = [(n, "WebSocket" if n == "Upgrade" else v) for n, v in default_headers(new_key())]
        status, _, body = http(self.port, request_bytes(headers))
        self.assertEqual((status, body), (None, b""))
        self.server.wait_for_line("not websocket request", 5)
        transport = WebSocketTransport.connect("127.0.0.1", self.port, timeout=TIMEOUT)
        with bc.GameClient(transport, timeout=TIMEOUT) as client:
            client.join("through the proxy")
            client.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, TIMEOUT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
