"""The Python game client (blobverse_client) against the game's own Oriel connection and packet
modules: scripts/protocol_peer.orl runs as a server on loopback, logs every packet it decodes
and sends the server cases below. Covered: pre-login in both versions with local accounts
(account id and session secret derived on both sides), the bot key, a refusal, every client
packet as the server decodes it, every server packet as the client decodes it with the state
the client keeps, and the malformed-input helpers, each of which must make the server fail the
connection with the reader's own error. A second class checks framing and timeouts in Python
alone."""

import math
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import blobverse_client as bc
from harness import build_path

ORIEL = build_path("oriel")
PEER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts", "protocol_peer.orl")

BOT_COOKIE = bytes((i * 7 + 3) & 255 for i in range(128))
COOKIES = {1: bytes(range(100, 140)), 2: bytes(range(16)) + b"\xff" * 200}
ACCOUNT = "guest-0123456789ab"


def counting(n, start=0):
    return bytes((start + i) & 255 for i in range(n))


def orl_bytes(data):
    """A byte array as the peer's log prints it."""
    return "[" + ", ".join(map(str, data)) + "]"


class ByVersion:
    """A value that differs between protocol versions 1 and 2."""

    def __init__(self, v1, v2):
        self.values = {1: v1, 2: v2}


def resolve(value, version):
    if isinstance(value, ByVersion):
        return value.values[version]
    if isinstance(value, dict):
        return {k: resolve(v, version) for k, v in value.items()}
    return value


# Packets the peer sends: the Oriel expression that builds each, and the fields the client must
# decode from it (both versions unless marked).
SERVER_CASES = [
    ('error_packet_create("")', dict(name="error", reason="")),
    ('error_packet_create("Server is full é")', dict(name="error", reason="Server is full é")),
    ('add_cell_packet_create(258, CELL_PLAYER, 1, 2.5, 3, 0xFF00FF00, "%s", "Bob é", true)' % ACCOUNT,
     dict(name="add_cell", id=258, cell_type=bc.CELL_PLAYER, x=1.0, y=2.5, size=3.0,
          color=0xFF00FF00, account=ACCOUNT, nick="Bob é", own=True)),
    ('add_cell_packet_create(-1, CELL_VIRUS, 0.5, -100.25, 100, 0xFF33FF33, "", "", false)',
     dict(name="add_cell", id=-1, cell_type=bc.CELL_VIRUS, x=0.5, y=-100.25, size=100.0,
          color=0xFF33FF33, account=None, nick=None, own=False)),
    ('add_cell_packet_create(7, CELL_EJECTED_MASS, 10, 20, 4, 0x80123456, null, null, false)',
     dict(name="add_cell", id=7, cell_type=bc.CELL_EJECTED_MASS, x=10.0, y=20.0, size=4.0,
          color=0x80123456, account=None, nick=None, own=False)),
    ('update_cells([])', dict(name="update_cells", cells=[])),
    ('update_cells([258, 4, -5.5, 30, 7, 11, 21, 4.5])',
     dict(name="update_cells", cells=[(258, 4.0, -5.5, 30.0), (7, 11.0, 21.0, 4.5)])),
    ('remove_cell_packet_create(7)', dict(name="remove_cell", id=7)),
    ('add_pellets_packet_create(9, 1, 1, 1, 0)', dict(name="add_pellets", pellets=[(9, 1.0, 1.0, 1.0, 0)])),
    ('clear_view_packet_create()', dict(name="clear_view")),
    ('add_pellets_packet_create(5, 1.0, 2.0, 3.0, 0x11223344)',
     dict(name="add_pellets", pellets=[(5, 1.0, 2.0, 3.0, 0x11223344)])),
    ('add_pellets_packet_create([1, 0, 0, 1, 0xFFFFFFFF, 2, -10, 20, 2, 0x00FF00FF])',
     dict(name="add_pellets", pellets=[(1, 0.0, 0.0, 1.0, 0xFFFFFFFF), (2, -10.0, 20.0, 2.0, 0x00FF00FF)])),
    ('remove_pellets([1])', dict(name="remove_pellets", ids=[1])),
    ('remove_pellets([])', dict(name="remove_pellets", ids=[])),
    ('grow_pellet_packet_create(5, 4.5)', dict(name="grow_pellet", id=5, size=4.5)),
    ('leaderboard_packet_create(["Ann", "Bob é"], [0, 0x01000000], 2, "Bob é")',
     dict(name="leaderboard", entries=[("Ann", 0), ("Bob é", 0x01000000)], own_place=2,
          own_nick=ByVersion(None, "Bob é"))),
    ('leaderboard_packet_create([], [], 65535, "")',
     dict(name="leaderboard", entries=[], own_place=65535, own_nick=ByVersion(None, ""))),
    ('chat_from(CHAT_GLOBAL, "%s", "Bob é", "hello é", 0x01880000)' % ACCOUNT,
     dict(name="chat", kind=bc.CHAT_GLOBAL, account_id=ACCOUNT, nick="Bob é", message="hello é",
          style=0x01880000)),
    ('chat_from(CHAT_LOCAL, "", "", "", -1)',
     dict(name="chat", kind=bc.CHAT_LOCAL, account_id="", nick="", message="", style=-1)),
    ('skin_data_packet_create(3, false, "%s", counting_bytes(1100, 5), 0, 1024)' % ACCOUNT,
     dict(name="skin_data", level=3, done=False, account_id=ACCOUNT, data=counting(1024, 5))),
    ('skin_data_packet_create(3, true, "%s", counting_bytes(1100, 5), 1024, 76)' % ACCOUNT,
     dict(name="skin_data", level=3, done=True, account_id=ACCOUNT, data=counting(76, 5 + 1024))),
    ('skin_data_packet_create(0, true, "", [], 0, 0)',
     dict(name="skin_data", level=0, done=True, account_id="", data=b"")),
    ('replay_challenge_packet_create(counting_bytes(32, 200))',
     dict(name="replay_challenge", data=counting(32, 200))),
    ('replay_data_packet_create([])', dict(name="replay_data", parts=[])),
    ('replay_data([491000, [1, 2], 491001, []])',
     dict(name="replay_data", parts=[(491000, b"\x01\x02"), (491001, b"")])),
    ('server_info(3, 300, 65535)', dict(name="server_info_response", players=3, max_players=300, bots=65535)),
    ('server_rules_packet_create(["be nice", "", "no teaming é"])',
     dict(name="server_rules", rules=["be nice", "", "no teaming é"])),
    # Client packets, for the client's readers of them.
    ('pre_login(version, counting_bytes(20, 1))',
     dict(name="prelogin", version=ByVersion(1, 2), cookie=counting(20, 1))),
    ('pre_login(version, null)', dict(name="prelogin", version=ByVersion(1, 2), cookie=None)),
    ('login(version, SYSTEM_TYPE_ANDROID, SYSTEM_FLAG_MOBILE, "Ann é")',
     dict(name="login", version=ByVersion(1, 2), system_type=ByVersion(0, bc.SYSTEM_TYPE_ANDROID),
          system_flags=ByVersion(0, bc.SYSTEM_FLAG_MOBILE), nick="Ann é")),
    ('input(-3.5, 1024)', dict(name="input", x=-3.5, y=1024.0)),
    ('action_packet_create(ACTION_EJECT_MASS)', dict(name="action", action=bc.ACTION_EJECT_MASS, mass=0.0)),
    ('reset_with_mass(2.5)', dict(name="action", action=bc.ACTION_INTERNAL_RESET_WITH_MASS, mass=2.5)),
    ('kick_player_packet_create("%s", true, "spam", [7, 8])' % ACCOUNT,
     dict(name="kick_player", account_id=ACCOUNT, ban=True, reason="spam", cookie=b"\x07\x08")),
    ('replay_request([5, 1], [3, -256])',
     dict(name="replay_request", start_time=2**32 + 5, end_time=-(2**40) + 3)),
    ('server_info_request_packet_create()', dict(name="server_info_request", version=1)),
    ('server_rules_confirm_packet_create()', dict(name="server_rules_confirm")),
]

SKIN = counting(2100, 1)

# What the client sends after its login, and the lines the peer logs for it.
CLIENT_CASES = [
    (lambda c: c.send_input(10, -0.5), ["[6, 10.0, -0.5]"]),
    (lambda c: c.send_input(-1234.75, 0), ["[6, -1234.75, 0.0]"]),
    (lambda c: c.split(), ["[7, 0, 0.0]"]),
    (lambda c: c.eject(), ["[7, 1, 0.0]"]),
    (lambda c: c.send_action(bc.ACTION_INTERNAL_RESET), ["[7, 2, 0.0]"]),
    (lambda c: c.send_action(bc.ACTION_INTERNAL_RESET_WITH_MASS, 2.5), ["[7, 3, 2.5]"]),
    (lambda c: c.send_chat("hi there é", bc.CHAT_TEAM, 7), ['[13, 1, "", "", "hi there é", 7]']),
    (lambda c: c.send_chat("", bc.CHAT_LOCAL, -1, "guest-x", "me"), ['[13, 2, "guest-x", "me", "", -1]']),
    (lambda c: c.send_skin_data(0, False, b"\x01\x02\x03"), ['[14, 0, 0, "", [1, 2, 3], 0, 3]']),
    (lambda c: c.send_skin(5, SKIN, chunk_size=1024),
     ['[14, 5, 0, "", %s, 0, 1024]' % orl_bytes(SKIN[:1024]),
      '[14, 5, 0, "", %s, 0, 1024]' % orl_bytes(SKIN[1024:2048]),
      '[14, 5, 1, "", %s, 0, 52]' % orl_bytes(SKIN[2048:])]),
    (lambda c: c.send_skin(6, b""), ['[14, 6, 1, "", [], 0, 0]']),
    (lambda c: c.send_skin_data(127, True, counting(bc.skin_data_max_size(""))),
     ['[14, 127, 1, "", %s, 0, 16380]' % orl_bytes(counting(16380))]),
    (lambda c: c.kick_player(ACCOUNT, True, "spam é", b"\x09\x08\x07"),
     ['[15, "%s", 1, "spam é", [9, 8, 7]]' % ACCOUNT]),
    (lambda c: c.kick_player("", False, "", b""), ['[15, "", 0, "", []]']),
    (lambda c: c.request_replay(2**32 + 5, -1), ["[16, [5, 1], [-1, -1]]"]),
    (lambda c: c.send_replay_challenge(counting(32, 240)), ["[17, %s]" % orl_bytes(counting(32, 240))]),
    (lambda c: c.request_server_info(), ["[19, 1]"]),
    (lambda c: c.request_server_info(2), ["[19, 2]"]),
    (lambda c: c.confirm_rules(), ["[22]"]),
]

# The error with which the peer fails the connection for each malformed packet (None: the
# packet is accepted).
MALFORMED_ERRORS = {
    "truncated": "unexpected end of stream",
    "cut_block": "unexpected end of stream",
    "tampered": "encrypted data modified (possible man in the middle attack)",
    "oversize": "tried to decrypt bigger data",
    "zero_version": "invalid version",
    "wrong_version": "invalid version (possible man in the middle attack)",
    "unknown_type": "invalid packet type (23)",
    "trailing": None,
}

# Broken streams sent right after connecting, and the peer's closing error.
STREAM_FAULTS = [
    ("cut frame", lambda: bc.cut_frame(bc.encode_prelogin(2, bytes(16))), "none"),
    ("cut prefix", lambda: bc.varint(300)[:1], "none"),
    ("oversize prefix", lambda: bc.oversize_prefix(), "packet size 32769 is bigger than 32768 bytes"),
    ("largest packet", lambda: bc.cut_frame(bytes(bc.MAX_PACKET_SIZE), 100), "none"),
    ("huge prefix", lambda: bc.huge_prefix(), "packet size 34359738367 is bigger than 32768 bytes"),
    ("malformed prefix", lambda: bc.malformed_prefix(), "malformed packet size"),
]


class Peer:
    """The Oriel peer on a free loopback port, its stderr in a file."""

    def __init__(self, folder, server_cases):
        cases = ",\n        ".join(expression for expression, _ in server_cases)
        with open(PEER_SOURCE) as f:
            source = f.read()
        source += ("\nfunction server_cases(version) {\n    return [\n        %s\n    ];\n}\n" % cases
                   + "\nfunction bot_cookie() {\n    return %s;\n}\n" % orl_bytes(BOT_COOKIE))
        path = os.path.join(folder, "protocol_peer.orl")
        with open(path, "w") as f:
            f.write(source)
        self.log_path = os.path.join(folder, "peer.log")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([ORIEL, path], stdout=subprocess.DEVNULL, stderr=self.log_file)
        self.connections = 0
        self.port = self.wait_port()

    def wait_port(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as f:
                first = f.readline().decode()
            if first.endswith("\n"):
                if not first.startswith("listening "):
                    raise AssertionError("peer: " + first + self.text())
                return int(first.split()[1])
            if self.process.poll() is not None:
                raise AssertionError("peer ended: " + self.text())
            time.sleep(0.05)
        raise AssertionError("peer did not report its port")

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def client(self):
        """A new connection; returns (client, its number in the peer's log)."""
        client = bc.GameClient.connect("127.0.0.1", self.port, timeout=30)
        self.connections += 1
        return client, self.connections

    def stop(self):
        """Asks the peer to end and returns its log lines by connection number."""
        client, _ = self.client()
        client.join("quit")
        client.send_chat("@quit")
        status = self.process.wait(timeout=60)
        client.close()
        self.log_file.close()
        lines = self.text().split("\n")
        assert status == 0 and lines[-2:] == ["quit", ""], self.text()[-3000:]
        by_connection = {}
        for line in lines[1:-2]:
            number, _, rest = line.partition(" ")
            by_connection.setdefault(int(number), []).append(rest)
        return by_connection

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


class ProtocolClientAgainstOriel(unittest.TestCase):
    def start_peer(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        peer = Peer(folder.name, SERVER_CASES)
        self.addCleanup(peer.kill)
        return peer

    def prelogin_lines(self, version, cookie):
        return ["[0, %d, %s]" % (version, orl_bytes(cookie)),
                "account " + bc.LocalAccount(cookie).account_id]

    def test_client_packets_decoded_by_the_server(self):
        peer = self.start_peer()
        numbers = {}
        for version in (1, 2):
            client, numbers[version] = peer.client()
            account = bc.LocalAccount(COOKIES[version])
            client.join("Bob é", account, version, bc.SYSTEM_TYPE_LINUX,
                        bc.SYSTEM_FLAG_WEB | bc.SYSTEM_FLAG_MOBILE)
            for send, _ in CLIENT_CASES:
                send(client)
            self.assertEqual(client.finish(), [])
        log = peer.stop()
        for version in (1, 2):
            login = ByVersion('[1, 1, 0, 0, "Bob é"]', '[1, 2, 2, 3, "Bob é"]')
            want = (self.prelogin_lines(version, COOKIES[version]) + [resolve(login, version)]
                    + [line for _, lines in CLIENT_CASES for line in lines] + ["closed none"])
            got = log[numbers[version]]
            for index, (got_line, want_line) in enumerate(zip(got, want)):
                self.assertEqual(got_line, want_line, "version %d, line %d" % (version, index))
            self.assertEqual(len(got), len(want), "version %d: %s" % (version, got[len(want) - 1:]))

    def test_server_packets_decoded_by_the_client(self):
        peer = self.start_peer()
        numbers = {}
        for version in (1, 2):
            client, numbers[version] = peer.client()
            client.join("Bob", bc.LocalAccount(COOKIES[version]), version)
            client.send_chat("@server-cases")
            received = []
            while not received or received[-1].get("reason") != "end of cases":
                received.append(client.read_packet())
            for index, (p, (_, want)) in enumerate(zip(received, SERVER_CASES)):
                fields = {k: v for k, v in p.items() if k != "type"}
                self.assertEqual(fields, resolve(want, version), "version %d, case %d" % (version, index))
                self.assertEqual(p.type, bc.PACKET_NAMES.index(want["name"]))
            self.assertEqual(len(received), len(SERVER_CASES) + 1)
            self.check_state(client)
            client.finish()
        log = peer.stop()
        for version in (1, 2):
            # The client confirmed the rules on its own; nothing else reached the peer.
            self.assertEqual(log[numbers[version]][3:], ["[22]", "closed none"])

    def check_state(self, client):
        self.assertEqual(client.own_ids, {258})
        self.assertEqual(sorted(client.cells), [-1, 258])
        self.assertEqual([(c["x"], c["y"], c["size"], c["nick"]) for c in client.own_cells()],
                         [(4.0, -5.5, 30.0, "Bob é")])
        self.assertEqual(client.pellets, {5: (1.0, 2.0, 4.5, 0x11223344), 2: (-10.0, 20.0, 2.0, 0x00FF00FF)})
        self.assertEqual(client.chat_lines(), ["hello é", ""])
        self.assertEqual((client.leaderboard.entries, client.leaderboard.own_place), ([], 65535))
        self.assertEqual(client.rules, ["be nice", "", "no teaming é"])
        self.assertEqual(client.skins, {ACCOUNT: {3: counting(1100, 5)}, "": {0: b""}})
        self.assertEqual(client.skin_parts, {})
        self.assertEqual(client.replay_challenge, counting(32, 200))
        self.assertEqual(client.replay_parts, [(491000, b"\x01\x02"), (491001, b"")])
        self.assertEqual((client.server_info.players, client.server_info.max_players), (3, 300))
        self.assertEqual(client.errors, ["", "", "Server is full é", "end of cases"])

    def test_bot_key_and_refusal(self):
        peer = self.start_peer()
        bot, bot_number = peer.client()
        bot.handshake(2, BOT_COOKIE, bc.bot_key())
        bot.login("Bot #1")
        bot.send_chat("beep")
        bot.finish()
        stranger, stranger_number = peer.client()
        stranger.prelogin(2, None, key=bc.bot_key())
        with self.assertRaises(bc.Refused) as refused:
            stranger.wait_ack()
        self.assertEqual(refused.exception.reason, "Cookie not verified")
        self.assertEqual(stranger.wait_closed(), [])
        stranger.close()
        log = peer.stop()
        self.assertEqual(log[bot_number], ["[0, 2, %s]" % orl_bytes(BOT_COOKIE), "bot",
                                           '[1, 2, 2, 0, "Bot #1"]', '[13, 0, "", "", "beep", 0]',
                                           "closed none"])
        self.assertEqual(log[stranger_number], ["[0, 2, 0]", "closed none"])

    def test_malformed_input_fails_the_connection(self):
        peer = self.start_peer()
        expected = {}
        for packet_type, fault in bc.MALFORMED_CASES:
            client, number = peer.client()
            if packet_type != bc.PACKET_PRELOGIN and fault != "zero_version":
                client.join("victim")
            client.send_malformed(packet_type, fault)
            self.assertEqual(client.finish(), [])
            expected[number] = (packet_type, fault)
        for name, make, _ in STREAM_FAULTS:
            client, number = peer.client()
            client.send_raw(make())
            self.assertEqual(client.finish(), [])
            expected[number] = name
        garbage = {}
        for seed in range(3):
            client, number = peer.client()
            try:
                client.send_raw(bc.garbage_stream(3000, seed))
                client.finish()
            except (ConnectionError, bc.ProtocolError):
                client.close()
            garbage[number] = seed
        log = peer.stop()
        stream_errors = {name: error for name, _, error in STREAM_FAULTS}
        for number, case in expected.items():
            lines = log[number]
            if isinstance(case, str):
                self.assertEqual(lines, ["closed " + stream_errors[case]], case)
                continue
            error = MALFORMED_ERRORS[case[1]]
            self.assertEqual(lines[-1], "closed " + (error or "none"), case)
            if error is None:
                self.assertEqual(lines[-2], "[22]", case)
        for number, seed in garbage.items():
            self.assertTrue(log[number][-1].startswith("closed "), (seed, log[number]))
        # Every connection ended, the peer still served the last one.
        self.assertEqual(len(log), len(expected) + len(garbage) + 1)


class ClientWithoutServer(unittest.TestCase):
    def test_frame_reader_assembles_and_limits(self):
        stream = b"".join(bc.frame(p) for p in (b"\x02\x00", bytes(300), bytes(bc.MAX_PACKET_SIZE)))
        reader = bc.FrameReader()
        got = []
        for i in range(0, len(stream), 7):  # every split point class: inside prefixes and payloads
            got += reader.feed(stream[i:i + 7])
        self.assertEqual([len(p) for p in got], [2, 300, bc.MAX_PACKET_SIZE])
        for data, error in [(bc.oversize_prefix(), "packet size 32769 is bigger than 32768 bytes"),
                            (bc.malformed_prefix(), "malformed packet size"),
                            (bc.huge_prefix(), "packet size 34359738367 is bigger than 32768 bytes")]:
            with self.assertRaisesRegex(bc.ProtocolError, "^%s$" % error):
                bc.FrameReader().feed(data)
        with self.assertRaisesRegex(bc.ProtocolError, "tried to send bigger packet"):
            bc.frame(bytes(bc.MAX_PACKET_SIZE + 1))

    def test_decoding_errors_match_the_server_readers(self):
        cases = [
            (b"\x05\x02\x00\x00\x00", "unexpected end of stream"),        # two cells announced, none there
            (b"\x05\x00\x00\x00\x7f", "unexpected end of stream"),        # a count far past the packet
            (b"\x09\xff\xff\xff\xff", "unexpected end of stream"),        # a negative count
            (b"\x12\x01\x00\x00\x00\x64\x00\x00\x00", "unexpected end of stream"),  # replay part cut
            (b"\x12", "unexpected end of stream"),                          # no end mark
            (b"\x02\x68\x69", "unexpected end of stream"),                # reason without its zero byte
            (b"", "unexpected end of stream"),
            (b"\x17", "invalid packet type (23)"),
            (b"\xff", "invalid packet type (255)"),
            (b"\x0d\x00", "cipher not initialized"),
        ]
        for payload, error in cases:
            with self.assertRaisesRegex(bc.ProtocolError, r"^%s$" % re.escape(error), msg=payload):
                bc.decode_packet(payload)
        self.assertEqual(bc.decode_packet(b"\x04\x01\x00\x00\x00\x00\x00"),
                         {"type": 4, "name": "remove_cell", "id": 1})  # bytes after the fields ignored
        denormal = bc.decode_packet(b"\x0a\x01\x00\x00\x00\x01\x00\x00\x80").size
        # flushed to a signed zero like the engine's floats
        self.assertEqual((denormal, math.copysign(1, denormal)), (0.0, -1.0))

    def test_ciphers_of_both_ends_stay_in_step(self):
        key = bc.LocalAccount(bytes(20)).session_secret
        client_in, client_out = bc.client_ciphers(key)
        server_in, server_out = bc.server_ciphers(key)
        for size in (0, 1, 31, 32, 33, 1000):
            data = counting(size, size)
            self.assertEqual(server_in.decrypt(bc.Reader(client_out.encrypt(data))), data)
            self.assertEqual(client_in.decrypt(bc.Reader(server_out.encrypt(data))), data)
        self.assertEqual(client_out.used, sum(32 + n for n in (0, 1, 31, 32, 33, 1000)))
        with self.assertRaisesRegex(bc.ProtocolError, "tried to encrypt bigger data"):
            client_out.encrypt(bytes(11), 10)
        self.assertEqual(server_in.decrypt(bc.Reader(client_out.encrypt(b"after"))), b"after")

    def test_every_read_is_bounded(self):
        near, far = socket.socketpair()
        client = bc.GameClient(bc.SocketTransport.from_socket(near), timeout=0.2)
        try:
            far.sendall(bc.frame(bc.Writer().u8(bc.PACKET_ERROR).str("x").bytes()) + b"\x05\x0b")
            with self.assertRaises(bc.Timeout):
                client.wait_for(lambda p: p.type == bc.PACKET_CHAT)
            self.assertEqual(client.errors, ["x"])
            with self.assertRaises(bc.Timeout):
                client.read_packet(0.1)  # half a frame is waiting
            far.close()
            with self.assertRaises(bc.ConnectionClosed):
                client.read_packet()
        finally:
            client.close()
            far.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
