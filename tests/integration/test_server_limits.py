"""The flood limits of server.json, each exceeded by a test client while a well-behaved player
on the same server keeps its updates on the 40 ms grid: connections per address (browsers
through the proxy counted by their own address), the login timeout, the chat rate and the
packet rate."""

import socket
import time
import unittest

import blobverse_client as bc
from server_harness import Server
from test_server_faults import Observer
from websocket_client import WebSocketTransport

LIMITS = {"map_size": 3000, "max_connections_per_address": 4, "login_timeout": 2,
          "bot_spawn_interval": 200,
          "chat_lines": 3, "chat_interval": 2, "max_packets_per_second": 60, "flood_seconds": 2}


def joined(port, nick, transport=None):
    if transport is None:
        c = bc.GameClient.connect(port=port, timeout=10)
    else:
        c = bc.GameClient(transport, timeout=10)
    c.account = c.join(nick)
    c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
    return c


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(LIMITS, console=True).start()
        cls.observer = Observer(cls.server.port)   # one of the connections from 127.0.0.1
        cls.observer.start()

    @classmethod
    def tearDownClass(cls):
        cls.observer.stop()
        cls.server.stop()

    def open_connections(self):
        with self.server.lock:
            lines = [line for line in self.server.lines if line.startswith("client #")]
        return sum(1 for line in lines if line.endswith(" connected")) - \
            sum(1 for line in lines if " disconnected" in line)

    def wait_open_connections(self, n, timeout=5):
        deadline = time.monotonic() + timeout
        while self.open_connections() != n:
            self.assertLess(time.monotonic(), deadline, self.server.tail(10))
            time.sleep(0.05)

    def wait_for_status(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            start = self.server.command("status")
            index = self.server.wait_for_line("status: ", 5, start)
            if text in self.server.lines[index]:
                return
            self.assertLess(time.monotonic(), deadline, self.server.lines[index])
            time.sleep(0.2)

    def test_connections_per_address(self):
        mark = self.observer.mark()
        players = [joined(self.server.port, "p%d" % i) for i in range(3)]
        try:
            self.wait_open_connections(4)
            # the fifth connection from 127.0.0.1, direct or through the proxy, is closed
            extra = bc.GameClient.connect(port=self.server.port, timeout=5)
            extra.prelogin(cookie=bc.LocalAccount().cookie)
            extra.wait_closed(5)
            extra.close()
            self.server.wait_for_line("limit: more than 4 connections from 127.0.0.1, closing the new ones")
            browser = bc.GameClient(WebSocketTransport.connect("127.0.0.1", self.server.websocket_port, 5), timeout=5)
            browser.prelogin(cookie=bc.LocalAccount().cookie)
            browser.wait_closed(5)
            browser.close()
            self.observer.check(self, mark)

            # the server's own bots connect from 127.0.0.1 too, but never count towards it:
            # with four humans playing, a target of five is one bot
            self.server.command("bots 5")
            try:
                self.wait_open_connections(5)
                self.wait_for_status(", bots 1")
            finally:
                self.server.command("bots 0")
            self.wait_open_connections(4)

            # once one leaves, a browser takes its place and counts by the address the proxy saw
            players.pop().close()
            self.wait_open_connections(3)
            # (bots started before `bots 0` may still be connecting, so the browser's line is
            # found by its nick, not as the next connection logged)
            players.append(joined(None, "webby", WebSocketTransport.connect("127.0.0.1", self.server.websocket_port, 5)))
            start = self.server.command("players")
            line = self.server.lines[self.server.wait_for_line(" nick=webby ", 5, start)]
            self.assertIn("address=127.0.0.1 (browser)", line)
            self.observer.check(self, self.observer.mark())
        finally:
            for c in players:
                c.close()
            self.wait_open_connections(1)

    def test_relays_per_address_on_the_websocket_port(self):
        # the proxy allows four times the game's connections per address: 16 here
        mark, start = self.observer.mark(), len(self.server.lines)
        port = self.server.websocket_port
        silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(16)]
        try:
            deadline = time.monotonic() + 5
            while True:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as extra:
                    extra.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
                    try:
                        if extra.recv(100) == b"":
                            break
                    except ConnectionResetError:   # closed with the request unread
                        break
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            self.server.wait_for_line("websocket proxy: more than 16 connections from 127.0.0.1, closing the new ones",
                                      5, start)
        finally:
            for s in silent:
                s.close()
        # once those relays have ended, the address is served again
        deadline = time.monotonic() + 5
        while True:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as again:
                again.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    if again.recv(100).startswith(b"HTTP/1.1 200"):
                        break
                except ConnectionResetError:   # still refused
                    pass
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.observer.check(self, mark)

    def test_login_timeout(self):
        mark, start = self.observer.mark(), len(self.server.lines)
        silent = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
        waiting = bc.GameClient.connect(port=self.server.port, timeout=5)
        waiting.handshake(cookie=bc.LocalAccount().cookie)   # acknowledged, but never logs in
        try:
            began = time.monotonic()
            self.assertEqual(silent.recv(100), b"")
            waiting.wait_closed(5)
            self.assertLess(time.monotonic() - began, 4.5)
            self.server.wait_for_line("did not log in within 2 s, closing it", 5, start)
            self.observer.check(self, mark)
        finally:
            silent.close()
            waiting.close()

    def test_chat_rate(self):
        mark = self.observer.mark()
        talker = joined(self.server.port, "talker")
        listener = joined(self.server.port, "listener")
        try:
            for i in range(6):
                talker.send_chat("line %d" % i)
            got = [p.message for p in talker.collect(1.0)
                   if p.type == bc.PACKET_CHAT and (p.nick == "talker" or "too fast" in p.message)]
            self.assertEqual(got[:3], ["line 0", "line 1", "line 2"])
            self.assertEqual(len(got), 4)
            self.assertIn("too fast", got[3])
            heard = [p.message for p in listener.collect(0.3) if p.type == bc.PACKET_CHAT and p.nick == "talker"]
            self.assertEqual(heard, ["line 0", "line 1", "line 2"])
            self.server.wait_for_line("limit: client #", 5)
            # once the interval has passed, lines go through again
            time.sleep(2.1)
            talker.send_chat("later")
            listener.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "later", 5)
            self.observer.check(self, mark)
        finally:
            talker.close()
            listener.close()

    def test_packet_rate(self):
        mark, start = self.observer.mark(), len(self.server.lines)
        c = joined(self.server.port, "flooder")
        try:
            # one burst past the limit: dropped, but the client stays
            for _ in range(150):
                c.send_input(100, 100)
            self.server.wait_for_line("packets a second, dropping them", 5, start)
            time.sleep(2.5)
            c.send_chat("still here")
            c.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "still here", 5)
            self.assertEqual(self.server.count("packet flood"), 0)
            # a flood that goes on is disconnected
            deadline = time.monotonic() + 8
            with self.assertRaises((bc.ConnectionClosed, OSError)):
                while time.monotonic() < deadline:
                    for _ in range(40):
                        c.send_input(100, 100)
                    c.collect(0.1)
                    if c.closed:
                        raise bc.ConnectionClosed()
            index = self.server.wait_for_line("disconnected, with error:", 5, start)
            self.assertIn("packet flood", "\n".join(self.server.lines[index:index + 3]))
            self.observer.check(self, mark)
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main()
