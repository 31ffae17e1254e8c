"""Skins between players on a running server in local account mode (every account has the skins
feature): uploads level by level, delivery to every human who sees the owner, higher levels
first and one chunk every 50 ms, each skin once per recipient, the size and dimension limits,
out-of-order uploads, and forgetting on departure. Pictures are PNG files made here; the server
reads their sizes through the picture library, which the test puts in the server's folder."""

import os
import shutil
import struct
import time
import unittest
import zlib

import blobverse_client as bc
import master_wire as mw
from harness import build_path
from server_harness import Server

MAX_SKIN_SIZE = 131072
FEATURE_SKINS = 0x04


def png(width, height, size=None):
    """An RGBA PNG of that size, padded with a private chunk to exactly `size` bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(width * 4) for _ in range(height))
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    body = head + chunk(b"IDAT", zlib.compress(rows))
    if size is not None:
        body += chunk(b"paDd", os.urandom(size - len(body) - 24))
    return body + chunk(b"IEND", b"")


def skin_packets(client, duration):
    """The skin-data packets that arrive within `duration` seconds, as (level, done, owner,
    arrival time)."""
    out = []
    deadline = time.monotonic() + duration
    while True:
        try:
            p = client.read_packet(max(deadline - time.monotonic(), 0.001))
        except (bc.Timeout, bc.ConnectionClosed):
            return out
        if p.type == bc.PACKET_SKIN_DATA:
            out.append((p.level, p.done, p.account_id, time.monotonic()))


def wait_skin(client, owner, levels, timeout=10):
    """Reads until the client holds exactly the given complete levels of the owner's skin."""
    deadline = time.monotonic() + timeout
    while set(client.skins.get(owner, {})) != set(levels):
        client.read_packet(max(deadline - time.monotonic(), 0.001))


def chunks_of(client, owner):
    """(level, done) of every chunk of the owner's skins that the client has received."""
    return [(p.level, p.done) for p in client.packets
            if p.type == bc.PACKET_SKIN_DATA and p.account_id == owner]


class Skins(unittest.TestCase):
    def setUp(self):
        self.server = Server({"map_size": 600})
        shutil.copy(build_path("blobverse64.so"), self.server.folder)
        self.server.start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def player(self, nick, account=None):
        c = bc.GameClient.connect(port=self.server.port, timeout=10)
        self.clients.append(c)
        c.account = c.join(nick, account=account)
        c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
        return c

    def see(self, client, other):
        client.wait_for(lambda p: any(cell["nick"] == other for cell in client.cells.values()), 5)

    def test_levels_travel_high_first_to_every_player_once(self):
        owner = self.player("owner")
        viewer = self.player("viewer")
        self.see(viewer, "owner")
        skin = {2: png(8, 8), 1: png(4, 4), 0: png(2, 2)}
        for level in (2, 1, 0):
            owner.send_skin(level, skin[level])
        account = owner.account.account_id
        for c in (viewer, owner):
            wait_skin(c, account, [2, 1, 0])
            self.assertEqual(chunks_of(c, account), [(2, True), (1, True), (0, True)])
            self.assertEqual(c.skins[account], skin)

        # A newcomer gets it when it sees the owner; nobody gets it twice.
        late = self.player("late")
        wait_skin(late, account, [2, 1, 0])
        self.assertEqual(chunks_of(late, account), [(2, True), (1, True), (0, True)])

        # A new skin: its first packet discards the old one, then the upload starts again.
        owner.send_skin(0, png(2, 2))
        new = {1: png(6, 6), 0: png(3, 3)}
        owner.send_skin(1, new[1])
        owner.send_skin(0, new[0])
        viewer.skins.clear()
        wait_skin(viewer, account, [1, 0])
        self.assertEqual(viewer.skins[account], new)
        # every chunk the viewer got for this owner: each skin once, no repeat for the newcomer
        self.assertEqual(chunks_of(viewer, account), [(2, True), (1, True), (0, True), (1, True), (0, True)])

        # A player who leaves is forgotten as a recipient: coming back, it gets the skin again.
        viewer.close()
        self.server.wait_for_line("viewer has quit")
        again = self.player("viewer", account=viewer.account)
        wait_skin(again, account, [1, 0])
        self.assertEqual(chunks_of(again, account), [(1, True), (0, True)])

    def test_size_and_dimension_limits(self):
        # A refused upload leaves nothing behind, so the owner's next upload, a small marker
        # skin, is the only one that arrives: packets of one connection are handled in order.
        viewer = self.player("viewer")
        marker = png(2, 2)
        cases = [
            ("exactly the limit", {0: png(16, 16, MAX_SKIN_SIZE)}, True),
            ("one byte more", {0: png(16, 16, MAX_SKIN_SIZE + 1)}, False),
            ("1025 pixels wide", {0: png(1025, 10)}, False),
            ("1024 pixels wide", {0: png(1024, 10)}, True),
            ("too wide at level 1", {1: png(1025, 10), 0: png(2, 2)}, False),
            ("not a picture", {0: b"GIF89a" + bytes(40)}, False),
        ]
        for name, skin, accepted in cases:
            with self.subTest(name):
                owner = self.player("owner " + name)
                self.see(viewer, "owner " + name)
                for level in sorted(skin, reverse=True):
                    owner.send_skin(level, skin[level], chunk_size=16000)
                account = owner.account.account_id
                if accepted:
                    wait_skin(viewer, account, sorted(skin), 30)
                    self.assertEqual(viewer.skins[account], skin)
                else:
                    owner.send_skin(0, marker)
                    wait_skin(viewer, account, [0], 30)
                    self.assertEqual(viewer.skins[account], {0: marker})
                    self.assertEqual(chunks_of(viewer, account), [(0, True)])
                owner.close()

    def test_out_of_order_uploads_are_abandoned(self):
        viewer = self.player("viewer")
        owner = self.player("owner")
        self.see(viewer, "owner")
        data = png(4, 4)
        owner.send_skin_data(1, False, data[:20])     # level 1 not complete yet
        owner.send_skin_data(0, True, png(5, 5))      # level 0 too early: abandoned
        owner.send_skin_data(1, True, data[20:])      # a new upload of level 1 alone, which
                                                      # lacks its start: abandoned too
        marker = png(2, 2)
        owner.send_skin(0, marker)                    # a new upload of level 0 alone
        account = owner.account.account_id
        wait_skin(viewer, account, [0])
        self.assertEqual(viewer.skins[account], {0: marker})
        self.assertEqual(chunks_of(viewer, account), [(0, True)])
        # a level above the first level of the upload fails the connection
        owner.send_skin_data(5, True, png(2, 2))
        owner.wait_closed(10)
        self.server.wait_for_line("skin level above the first level of the upload")

    def test_chunks_of_1024_bytes_one_every_50_ms(self):
        owner = self.player("owner")
        viewer = self.player("viewer")
        self.see(viewer, "owner")
        skin = {1: png(8, 8, 6000), 0: png(4, 4, 4000)}
        for level in (1, 0):
            owner.send_skin(level, skin[level], chunk_size=16000)
        uploaded = time.monotonic()
        account = owner.account.account_id
        chunks = []
        deadline = time.monotonic() + 20
        while len(chunks) < 10:
            p = viewer.read_packet(max(deadline - time.monotonic(), 0.001))
            if p.type == bc.PACKET_SKIN_DATA and p.account_id == account:
                chunks.append((p.level, p.done, len(p.data), time.monotonic()))
        self.assertEqual([(level, done) for level, done, *_ in chunks],
                         [(1, False)] * 5 + [(1, True), (0, False), (0, False), (0, False), (0, True)])
        self.assertEqual([size for _, _, size, _ in chunks],
                         [1024] * 5 + [6000 - 5 * 1024] + [1024] * 3 + [4000 - 3 * 1024])
        # the first chunk goes out when the upload is complete, the tenth 9 x 50 ms later at
        # the earliest (a busy machine may deliver them later, never sooner)
        self.assertGreaterEqual(chunks[-1][3] - uploaded, 9 * 0.050 - 0.005)
        self.assertEqual(viewer.skins[account], skin)


class WithoutTheSkinsFeature(unittest.TestCase):
    """Accounts from a stand-in master server, which decides each player's feature bits."""

    def test_uploads_change_nothing(self):
        master = mw.FakeMaster()
        secrets = {name: os.urandom(32) for name in ("plain", "skinned", "viewer")}
        master.cookies[b"p" * 32] = (b"plain", 0, 0, secrets["plain"])
        master.cookies[b"s" * 32] = (b"skinned", FEATURE_SKINS, 0, secrets["skinned"])
        master.cookies[b"v" * 32] = (b"viewer", FEATURE_SKINS, 0, secrets["viewer"])
        settings = master.settings()
        settings["map_size"] = 600
        server = Server(settings)
        shutil.copy(build_path("blobverse64.so"), server.folder)
        clients = []
        try:
            server.start()
            server.wait_for_line("[master] account logged in")
            for name in ("viewer", "plain", "skinned"):
                c = bc.GameClient.connect(port=server.port, timeout=10)
                clients.append(c)
                c.handshake(cookie=name[0].encode() * 32, key=secrets[name])
                c.login(name)
                c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
            viewer, plain, skinned = clients
            viewer.wait_for(lambda p: {"plain", "skinned"} <= {c["nick"] for c in viewer.cells.values()}, 5)
            plain.send_skin(0, png(2, 2))
            plain.send_chat("uploaded")           # handled after the upload: a barrier
            viewer.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "uploaded", 10)
            self.assertEqual(skin_packets(viewer, 0.2), [])
            skinned.send_skin(0, png(2, 2))      # the same upload from an account with the feature
            wait_skin(viewer, "skinned", [0])
            self.assertNotIn("plain", viewer.skins)
            self.assertIn("plain", {c["nick"] for c in viewer.cells.values()})
        finally:
            for c in clients:
                c.close()
            server.stop()
            master.stop()


class WithoutThePictureLibrary(unittest.TestCase):
    def test_an_upload_fails_only_the_uploading_connection(self):
        with Server({"map_size": 600}) as server:
            server.start()
            with bc.GameClient.connect(port=server.port, timeout=10) as owner, \
                    bc.GameClient.connect(port=server.port, timeout=10) as other:
                for c, nick in ((owner, "owner"), (other, "other")):
                    c.join(nick)
                    c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
                owner.send_skin(0, png(2, 2))
                owner.wait_closed(10)
                server.wait_for_line("library ./blobverse64.so not found")
                other.send_chat("still here")
                other.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "still here", 5)


if __name__ == "__main__":
    unittest.main()
