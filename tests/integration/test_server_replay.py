"""Recording and replay against a running server: the hourly file that a server with a replay
key writes while a player is in the game, and the replay handshake over a client connection
(a correct answer for a range across two hours and for an empty range, a wrong answer, a second
request, an answer too big for one packet, a server without a key). Replay files of past hours
are laid out by the test, so that their bytes are known."""

import base64
import os
import struct
import time
import unittest

import blobverse_client as bc
from server_harness import Server

KEY = b"replay key of the replay tests"
HOUR_MS = 3600 * 1000
PAST = 400000          # an hour number long gone


def record(t, players, positions):
    """One record: the mark, then the body with 0xF1 escaped."""
    body = bytes([t & 0x7F, (t >> 7) & 0x7F, (t >> 14) & 0x7F]) + struct.pack("<H", len(players))
    for unique_id, account, nick in players:
        a, n = (account or "").encode(), nick.encode()
        body += struct.pack("<I", unique_id) + bytes([len(a)]) + a + bytes([len(n)]) + n
    body += struct.pack("<H", len(positions))
    for p in positions:
        body += struct.pack("<ifff", *p)
    return b"\xf1\x01" + body.replace(b"\xf1", b"\xf1\x00")


def records(data):
    """[(time, unescaped body after the time)] of replay bytes."""
    out = []
    for chunk in data.split(b"\xf1\x01")[1:]:
        body = chunk.replace(b"\xf1\x00", b"\xf1")
        out.append((body[0] | body[1] << 7 | body[2] << 14, body[3:]))
    return out


def players_of(body):
    """The (unique id, account, nick) entries of a record body."""
    count, pos, out = struct.unpack_from("<H", body)[0], 2, []
    for _ in range(count):
        unique_id = struct.unpack_from("<I", body, pos)[0]
        pos += 4
        a = body[pos + 1:pos + 1 + body[pos]]
        pos += 1 + body[pos]
        n = body[pos + 1:pos + 1 + body[pos]]
        pos += 1 + body[pos]
        out.append((unique_id, a.decode(), n.decode()))
    return out, pos


def answer(challenge, start, end):
    return bc.hmac_sha256(KEY, bytes(challenge) + struct.pack("<qq", start, end))


# The past hours: three small records in the first (one holds 0xF1 inside a float), one in the
# second; a third hour holds three records of 12000 bytes each.
FIRST = [record(1000, [(1, "guest-a", "alpha")], [(0, 7.53125, 0.0, 32.0)]),
         record(2000, [], [(-3, 1.0, 2.0, 100.0)]),
         record(1500000, [(2, None, "bot")], [(0, -5.0, 5.0, 40.0)])]
SECOND = [record(500, [(3, "guest-b", "beta")], [(0, 0.0, 0.0, 10.0)])]
BIG = [record(100 * (i + 1), [], [(-i, 0.0, 0.0, 1.0)] * 750) for i in range(3)]


def request(server, start, end, reply=None):
    """A fresh connection asks for a range and answers the challenge (correctly unless reply is
    given); returns the client after the answer."""
    c = bc.GameClient.connect(port=server.port, timeout=10)
    c.request_replay(start, end)
    challenge = c.wait_for_type(bc.PACKET_REPLAY_CHALLENGE).data
    assert len(challenge) == 32
    c.send_replay_challenge(answer(challenge, start, end) if reply is None else reply)
    return c


class Replay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server({"replay_key": base64.b64encode(KEY).decode(), "map_size": 2000})
        for hour, recs in ((PAST, FIRST), (PAST + 1, SECOND), (PAST + 5, BIG)):
            with open(os.path.join(cls.server.folder, "replay_%d.dat" % hour), "wb") as f:
                f.write(b"".join(recs))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_live_recording_is_read_back_through_the_handshake(self):
        with bc.GameClient.connect(port=self.server.port, timeout=10) as player:
            player.join("recorded")
            player.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
            # wait for two snapshots with the player in the file of the current hour
            deadline = time.monotonic() + 10
            while True:
                now = int(time.time() * 1000)
                path = os.path.join(self.server.folder, "replay_%d.dat" % (now // HOUR_MS))
                data = b""
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        data = f.read()
                mine = [r for r in records(data) if b"recorded" in r[1]]
                if len(mine) >= 2 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertGreaterEqual(len(mine), 2)
            start = now // HOUR_MS * HOUR_MS
            with request(self.server, start, now + 1) as c:
                parts = c.wait_for_type(bc.PACKET_REPLAY_DATA).parts
        self.assertEqual([hour for hour, _ in parts], [now // HOUR_MS])
        got = records(parts[0][1])
        self.assertTrue(parts[0][1].startswith(b"\xf1\x01"))
        self.assertLessEqual(got[-1][0], (now - start + 1) // 2 + 1)
        entries = [players_of(body)[0] for _, body in got]
        names = [name for players in entries for _, _, name in players]
        self.assertIn("recorded", names)
        # a player's cells carry its index; viruses their negated ids
        body = [b for _, b in got if b"recorded" in b][-1]
        players, pos = players_of(body)
        count = struct.unpack_from("<H", body, pos)[0]
        ids = [struct.unpack_from("<i", body, pos + 2 + 16 * i)[0] for i in range(count)]
        index = [name for _, _, name in players].index("recorded")
        self.assertIn(index, ids)
        self.assertTrue(any(i < 0 for i in ids))

    def test_range_across_two_hours(self):
        start = PAST * HOUR_MS + 2000            # t = 1000: the first record onwards
        end = (PAST + 1) * HOUR_MS + 1000        # t = 500: before the second hour's record
        with request(self.server, start, end) as c:
            parts = c.wait_for_type(bc.PACKET_REPLAY_DATA).parts
        self.assertEqual(parts, [(PAST, b"".join(FIRST)), (PAST + 1, b"")])
        self.assertIn(b"\xf1\x00", parts[0][1])   # the escaped float travels as it is stored
        end = (PAST + 1) * HOUR_MS + 1002        # t = 501: the second hour's record is in
        with request(self.server, start + 2, end) as c:
            parts = c.wait_for_type(bc.PACKET_REPLAY_DATA).parts
        self.assertEqual(parts, [(PAST, b"".join(FIRST[1:])), (PAST + 1, SECOND[0])])

    def test_empty_and_missing_ranges(self):
        cases = [
            (PAST * HOUR_MS, PAST * HOUR_MS + 1000, [(PAST, b"")]),   # before the first record
            ((PAST + 1) * HOUR_MS, (PAST + 3) * HOUR_MS, []),         # an hour without a file
            (PAST * HOUR_MS + 5, PAST * HOUR_MS + 5, []),             # an empty range
        ]
        for start, end, want in cases:
            with self.subTest(start=start, end=end):
                with request(self.server, start, end) as c:
                    self.assertEqual(c.wait_for_type(bc.PACKET_REPLAY_DATA).parts, want)

    def test_an_answer_bigger_than_one_packet_fails_the_connection(self):
        start = (PAST + 5) * HOUR_MS
        with request(self.server, start, start + 1000) as c:
            self.assertEqual(c.wait_closed(10), [])
        self.server.wait_for_line("tried to send bigger packet")
        with request(self.server, start, start + 300) as c:   # one record fits
            parts = c.wait_for_type(bc.PACKET_REPLAY_DATA).parts
        self.assertEqual(parts, [(PAST + 5, BIG[0])])

    def test_wrong_answer_and_second_request_close_without_reply(self):
        start = PAST * HOUR_MS
        before = self.server.count("invalid replay challenge")
        with request(self.server, start, start + 5000, reply=b"\0" * 32) as c:
            self.assertEqual(c.wait_closed(10), [])
        self.server.wait_for_count("invalid replay challenge", before + 1)
        before = self.server.count("no replay active")
        with bc.GameClient.connect(port=self.server.port, timeout=10) as c:
            c.request_replay(start, start + 5000)
            c.wait_for_type(bc.PACKET_REPLAY_CHALLENGE)
            c.request_replay(start, start + 5000)
            self.assertEqual(c.wait_closed(10), [])
        self.server.wait_for_count("no replay active", before + 1)
        with bc.GameClient.connect(port=self.server.port, timeout=10) as c:
            c.send_replay_challenge(b"\0" * 32)    # an answer without a request
            self.assertEqual(c.wait_closed(10), [])
        self.server.wait_for_count("no replay active", before + 2)


class NoReplayKey(unittest.TestCase):
    def test_requests_are_refused_and_nothing_is_recorded(self):
        with Server({"map_size": 2000}) as server:
            server.start()
            with bc.GameClient.connect(port=server.port, timeout=10) as player:
                player.join("unrecorded")
                player.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
                with bc.GameClient.connect(port=server.port, timeout=10) as c:
                    c.request_replay(0, 1000)
                    self.assertEqual(c.wait_closed(10), [])
                server.wait_for_line("no replay active")
                time.sleep(1.2)
            self.assertEqual([f for f in os.listdir(server.folder) if f.startswith("replay_")], [])


if __name__ == "__main__":
    unittest.main()
