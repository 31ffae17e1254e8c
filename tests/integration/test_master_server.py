"""The master server (build/blobverse-master) with a real game server (build/blobverse) and a
test player: the game server's account, players' accounts, the server list, one-time cookies,
joining and playing, moderation reaching the master's history and a network-wide ban; then bad
input of every kind, after which the master still serves."""

import os
import re
import shutil
import socket
import sqlite3
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import blobverse_client as bc
import master_wire as mw
from harness import build_path
from server_harness import Server, free_port

MASTER = build_path("blobverse-master")


class Master:
    """blobverse-master in a private folder, its log collected, killed by stop()."""

    def __init__(self, **config):
        self.folder = tempfile.mkdtemp(prefix="blobverse-master-")
        self.port = free_port()
        # key exchanges of a game server under the sanitizers take seconds between two reads
        settings = {"port": self.port, "workers": 3, "timeout": 30000}
        settings.update(config)
        with open(os.path.join(self.folder, "master.json"), "w") as f:
            f.write(__import__("json").dumps(settings))
        self.lines = []
        self.lock = threading.Condition()
        self.process = subprocess.Popen([MASTER], cwd=self.folder, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()
        self.wait_for_line("master server listening on port", 30)
        self.public_key = int(re.search(r"master_public_key: ([0-9a-f]+)", self.log()).group(1), 16)

    def _collect(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.lock.notify_all()

    def log(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for_line(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError(f"no master log line with {text!r}:\n" + "\n".join(self.lines[-30:]))
                self.lock.wait(min(left, 0.2))

    def command(self, *args):
        done = subprocess.run([MASTER, *args], cwd=self.folder, capture_output=True, timeout=60)
        return done.returncode, done.stderr.decode("utf-8", "replace") + done.stdout.decode("utf-8", "replace")

    def player(self):
        return mw.Player(self.port, self.public_key)

    def game_settings(self):
        return {"master_host": "127.0.0.1", "master_port": self.port,
                "master_public_key": "%x" % self.public_key}

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def join(server, player, server_id, nick):
    ticket = player.connect_server(server_id)
    client = bc.GameClient.connect(port=server.port, timeout=10)
    client.handshake(cookie=ticket["cookie"], key=ticket["session_secret"])
    client.login(nick)
    client.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 10)
    return client, ticket


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.master = Master()
        try:
            cls.server = Server(cls.master.game_settings()).start()
            cls.server.wait_for_line("[master] account logged in", 60)
            line = cls.master.wait_for_line("game server account created: ")
            cls.server_id = line.split(": ")[-1]
            status, out = cls.master.command("set-address", cls.server_id, "127.0.0.1", str(cls.server.port))
            assert status == 0, out
        except BaseException:
            cls.master.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.master.stop()

    def test_files_are_owner_only(self):
        for folder, name in ((self.server.folder, "account.dat"), (self.master.folder, "master.db"),
                             (self.master.folder, "master_key.dat")):
            mode = stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
            self.assertEqual(mode, 0o600, name)

    def test_create_login_list_connect_play_and_a_reused_cookie(self):
        player = self.master.player()
        self.assertEqual(player.create_account("alice", "correct horse"), "alice")
        with self.assertRaises(mw.MasterRefusal) as taken:
            player.create_account("ALICE", "another password")
        self.assertEqual((taken.exception.code, taken.exception.text), (mw.MSG_ERROR_INVALID_REQUEST, "name is taken"))
        with self.assertRaises(mw.MasterRefusal) as wrong:
            player.login("alice", "wrong horse")
        self.assertEqual(wrong.exception.text, "invalid login")
        bits = player.login("alice", "correct horse")
        self.assertEqual((bits["features"], bits["permissions"]), (4, 0))
        listed = [s for s in player.list_servers() if s["id"] == self.server_id]
        self.assertEqual(len(listed), 1)
        self.assertEqual((listed[0]["host"], listed[0]["port"]), ("127.0.0.1", self.server.port))

        client, ticket = join(self.server, player, self.server_id, "alice")
        with client:
            self.server.wait_for_line("account_id=alice features=4 permissions=0")
            client.steer_and_see_it_move(timeout=10)
            # the same cookie again is refused: the player gets no acknowledgement
            with bc.GameClient.connect(port=self.server.port, timeout=10) as again:
                again.prelogin(cookie=ticket["cookie"], key=ticket["session_secret"])
                packets = again.wait_closed(10)
                self.assertFalse([p for p in packets if p.type == bc.PACKET_ERROR and not p.reason])
            self.assertIn("invalid cookie", self.server.log())
        self.assertEqual([s["players"] for s in player.list_servers() if s["id"] == self.server_id], [1])

    def test_moderation_reaches_the_history_and_a_network_ban(self):
        boss, pest = self.master.player(), self.master.player()
        boss.create_account("boss", "boss password")
        pest.create_account("pest", "pest password")
        self.assertEqual(self.master.command("set-permissions", "boss", "7")[0], 0)
        boss.login("boss", "boss password")
        pest.login("pest", "pest password")
        with self.assertRaises(mw.MasterRefusal):
            pest.moderation_cookie(self.server_id)
        cookie = boss.moderation_cookie(self.server_id)["cookie"]
        pest.report("boss", self.server_id, "he kicks people")
        self.assertEqual(boss.account_info()["reports"], 1)
        b, _ = join(self.server, boss, self.server_id, "boss")
        p, _ = join(self.server, pest, self.server_id, "pest")
        with b, p:
            b.kick_player("pest", ban=True, reason="spam", cookie=cookie)
            p.wait_closed(10)
        self.master.wait_for_line("account banned by boss: pest")
        with self.assertRaises(mw.MasterRefusal) as banned:
            pest.connect_server(self.server_id)
        self.assertEqual(banned.exception.text, "account is banned")
        db = sqlite3.connect(os.path.join(self.master.folder, "master.db"))
        try:
            rows = db.execute("SELECT moderator, reported, nick, ban, reason, verified FROM moderation").fetchall()
        finally:
            db.close()
        self.assertIn(("boss", "pest", "pest", 1, "spam", 1), rows)
        self.assertEqual(self.master.command("unban", "pest")[0], 0)
        pest.connect_server(self.server_id)


class Cookies(unittest.TestCase):
    """Connection cookies against the client-info exchange of game servers registered straight
    in the master's database: one answer per cookie, only to its own server, only while it
    lives, never for a banned account."""

    def test_cookie_rules(self):
        master = Master(cookie_lifetime=8)
        try:
            db = sqlite3.connect(os.path.join(master.folder, "master.db"), timeout=30)
            secrets_ = {b"server-a": os.urandom(32), b"server-b": os.urandom(32)}
            for server_id, secret in secrets_.items():
                db.execute("INSERT INTO servers (id, secret, created) VALUES (?, ?, 0)", (server_id.decode(), secret))
            db.commit()
            player = master.player()
            player.create_account("carol", "carol password")
            player.login("carol", "carol password")

            def ask(server_id, ticket):
                return mw.server_client_info(master.port, server_id, secrets_[server_id], ticket["cookie"])

            with self.assertRaises(mw.MasterRefusal) as no_server:
                player.connect_server("server-c")
            self.assertEqual(no_server.exception.text, "unknown server")
            ticket = player.connect_server("server-a")
            with self.assertRaises(mw.MasterRefusal) as other:
                ask(b"server-b", ticket)
            self.assertEqual((other.exception.code, other.exception.text), (mw.MSG_ERROR_INVALID_COOKIE, "invalid cookie"))
            self.assertEqual(ask(b"server-a", ticket), (b"carol", 4, 0, ticket["session_secret"]))
            with self.assertRaises(mw.MasterRefusal):
                ask(b"server-a", ticket)
            late = player.connect_server("server-a")
            time.sleep(10)
            with self.assertRaises(mw.MasterRefusal) as expired:
                ask(b"server-a", late)
            self.assertEqual(expired.exception.text, "invalid cookie")
            banned = player.connect_server("server-a")
            self.assertEqual(master.command("ban", "carol")[0], 0)
            with self.assertRaises(mw.MasterRefusal) as refused:
                ask(b"server-a", banned)
            self.assertEqual(refused.exception.text, "account is banned")
            with self.assertRaises(mw.MasterRefusal) as again:
                player.connect_server("server-a")
            self.assertEqual(again.exception.text, "account is banned")
            db.close()
        finally:
            master.stop()


def exchange(port, data, shutdown=False, timeout=10):
    """Sends bytes, optionally ends the sending side, and reads until the master closes."""
    with socket.create_connection(("127.0.0.1", port), timeout) as sock:
        sock.sendall(data)
        if shutdown:
            sock.shutdown(socket.SHUT_WR)
        out = bytearray()
        while True:
            part = sock.recv(65536)
            if not part:
                return bytes(out)
            out += part


def parse_status(data):
    code = data[0]
    n = struct.unpack("<H", data[1:3])[0]
    return code, data[3:3 + n].decode()


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.master = Master(timeout=3000)

    @classmethod
    def tearDownClass(cls):
        cls.master.stop()

    def test_every_broken_request_gets_a_status_and_a_closed_connection(self):
        proof = mw.bytes8(b"server-x") + bytes(32)
        huge = bytes([0x80, 0x80, 0x80, 0x05])  # a block of 10 MB
        a = mw.bignum(pow(2, 12345, mw.MODULUS))
        cases = [
            ("garbage", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + os.urandom(200), False, (2, "unsupported version")),
            ("old version", bytes([9, mw.MSG_LOGIN_ACCOUNT]), False, (2, "unsupported version")),
            ("unknown command", bytes([1, 77]), False, (3, "unknown command")),
            ("truncated proof", bytes([1, mw.MSG_GET_CLIENT_INFO]) + proof[:20], True, (4, "invalid request")),
            ("truncated big number", bytes([1, mw.MSG_LIST_SERVERS, 1, 0x80, 0]) + b"\1" * 10, True, (4, "invalid request")),
            ("big number too long", bytes([1, mw.MSG_LIST_SERVERS, 1, 0x01, 0x02]), False, (4, "invalid request")),
            ("public key 1", bytes([1, mw.MSG_CONNECT_SERVER, 1]) + mw.bignum(1), False, (4, "invalid public key")),
            ("10 MB block", bytes([1, mw.MSG_CREATE_ACCOUNT_WEB, 1]) + a + huge, False, (4, "invalid request")),
            ("wrong proof", bytes([1, mw.MSG_LOGIN_ACCOUNT]) + proof + bytes(32), False, (5, "invalid login")),
        ]
        for name, data, shutdown, expected in cases:
            with self.subTest(name):
                answer = exchange(self.master.port, data, shutdown)
                if name == "10 MB block":
                    answer = answer[1 + 32:]  # past the success status and the nonce
                self.assertEqual(parse_status(answer), expected)
        # and it still serves
        player = self.master.player()
        self.assertEqual(player.list_servers(), [])

    def test_a_client_that_stops_sending_is_dropped(self):
        with socket.create_connection(("127.0.0.1", self.master.port), 10) as sock:
            sock.sendall(bytes([1, mw.MSG_GET_CLIENT_INFO, 5]))
            sock.settimeout(20)
            data = sock.recv(100)
            self.assertEqual(parse_status(data), (4, "invalid request"))
            self.assertEqual(sock.recv(100), b"")
        self.master.wait_for_line("client did not send in time")


if __name__ == "__main__":
    unittest.main()
