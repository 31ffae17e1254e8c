"""The web client in a real browser (headless Chromium driven by tests/browser/driver.mjs)
against a server started here: the page loads, a player enters a nick and plays, its cell is
drawn where the page says (checked on a screenshot's pixels), the mouse steers it, chat goes
both ways with a Python client, the leaderboard lists the bots, a full server and a lost
connection are told to the player. Screenshots are kept in build/test-artifacts/web/."""

import math
import sys
import time
import unittest

import blobverse_client as bc
from browser_driver import Browser, read_png
from server_harness import Server

TIMEOUT = 15
SKIPPED = 77   # the exit status CTest counts as a skip
WIDTH, HEIGHT = 800, 600


# The own cell as last drawn, and points on two rings inside it (clear of its name in the
# middle) that no cell drawn over it covers, with room for edges, spikes and names.
PROBES = """(() => {
    const r = blobverse.renderer, own = r.drawn.own[0], scale = r.drawn.scale, cam = blobverse.world.camera;
    const me = blobverse.world.cells.get(own.id);
    const above = [...blobverse.world.cells.values()].filter((c) =>
        c !== me && (c.size > me.size || (c.size === me.size && c.id > me.id)));
    const points = [];
    for (const k of [0.55, 0.8]) {
        for (let i = 0; i < 16; i++) {
            const a = (i * Math.PI) / 8, x = own.x + Math.cos(a) * own.r * k, y = own.y + Math.sin(a) * own.r * k;
            if (Math.abs(Math.sin(a)) * k < 0.45) continue;   // the name's band
            const clear = above.every((c) => {
                const cx = r.width / 2 + (c.x - cam.x) * scale, cy = r.height / 2 + (c.y - cam.y) * scale;
                return Math.hypot(x - cx, y - cy) > c.size * scale * 1.5 + 4;
            });
            if (clear) points.push([x, y]);
        }
    }
    return [own, points];
})()"""


def color_distance(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


class WebClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()
        try:
            cls.browser.launch()
            cls.server = Server({"bots": 3, "max_players": 2, "map_size": 4000,
                                 "rules": ["Be nice", "No teaming"]})
            cls.server.start()
            cls.server.wait_for_line("websocket proxy listening on port", 10)
            cls.url = f"http://127.0.0.1:{cls.server.websocket_port}/"
        except BaseException:
            cls.browser.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()

    def own_cells(self, page="player"):
        return self.browser.eval(page, "blobverse.renderer.drawn.own")

    def own_world_position(self, page="player"):
        return self.browser.eval(page, """(() => {
            const own = blobverse.world.ownCells();
            return own.length ? [own[0].toX, own[0].toY] : null; })()""")

    def steer_to_middle(self, distance):
        """Points the mouse from the own cell towards the map's middle until the cell has gone
        distance units that way. A cell that starts near the middle passes it and goes on, which
        the map's size leaves room for."""
        b = self.browser
        start = self.own_world_position()
        norm = math.hypot(start[0], start[1])
        dx, dy = (-start[0] / norm, -start[1] / norm) if norm > 1 else (1.0, 0.0)
        b.call("mouse", page="player", x=WIDTH / 2 + dx * 250, y=HEIGHT / 2 + dy * 250)
        deadline = time.monotonic() + TIMEOUT
        while True:
            now = self.own_world_position()
            if (now[0] - start[0]) * dx + (now[1] - start[1]) * dy >= distance:
                break
            self.assertLess(time.monotonic(), deadline, f"the cell did not move: {start} -> {now}")
            time.sleep(0.1)
        b.call("mouse", page="player", x=WIDTH // 2, y=HEIGHT // 2)

    def test_playing_in_the_browser(self):
        b = self.browser
        b.open("player", self.url, WIDTH, HEIGHT)
        self.assertEqual(b.eval("player", "document.title"), "BlobVerse")
        self.assertFalse(b.eval("player", "document.getElementById('menu').hidden"))
        self.assertEqual(b.wait("player", "blobverse.world.mapSize"), 4000)   # fetched after the load

        # a nick and the play button; the server's rules come first and must be confirmed
        b.call("type", page="player", selector="#nick", text="Browser Player")
        b.call("click", page="player", selector="#play")
        rules = b.wait("player", "!document.getElementById('rules').hidden && "
                                 "[...document.querySelectorAll('#rules-list li')].map(li => li.textContent)")
        self.assertEqual(rules, ["Be nice", "No teaming"])
        b.call("click", page="player", selector="#rules-confirm")
        b.wait("player", "blobverse.renderer.drawn.own.length > 0")
        self.server.wait_for_line("Browser Player has joined (version=2, system=Linux, flags=[web]", TIMEOUT)
        b.wait("player", "/^Mass: [1-9]/.test(document.getElementById('mass').textContent)")

        # the mouse steers: aim towards the map's middle, so that no border stops the cell
        self.steer_to_middle(100)

        # the drawn cell is on the screenshot, in its colour, where the page drew it; the cell
        # may have stopped under a virus or a bigger cell, so only uncovered points are probed
        # and the cell moves on when none is left
        for attempt in range(4):
            b.call("mouse", page="player", x=WIDTH // 2, y=HEIGHT // 2)
            time.sleep(0.3)
            own, probes = b.eval("player", PROBES)
            if probes:
                break
            self.steer_to_middle(50)
        self.assertTrue(probes, "the own cell stays covered")
        self.assertLess(math.hypot(own["x"] - WIDTH / 2, own["y"] - HEIGHT / 2), 5, own)   # the camera follows it
        width, height, rows = read_png(b.screenshot("player", "playing.png"))
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        expected = ((own["color"] >> 16) & 255, (own["color"] >> 8) & 255, own["color"] & 255)
        seen = [rows[round(y)][round(x)] for x, y in probes]
        matching = sum(color_distance(p, expected) <= 8 for p in seen)
        self.assertGreaterEqual(matching, len(seen) // 2, (seen, expected))

        # chat both ways with a Python client
        with bc.GameClient.connect(port=self.server.port, timeout=TIMEOUT) as python:
            python.join("Python")
            python.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own)
            python.send_chat("hello from python")
            b.wait("player", "document.getElementById('chat-log').textContent.includes('Python: hello from python')")
            b.call("key", page="player", key="Enter")
            b.call("type", page="player", selector="#chat-input", text="hello from the browser")
            b.call("key", page="player", key="Enter")
            chat = python.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "hello from the browser")
            self.assertEqual(chat.nick, "Browser Player")
            self.assertTrue(b.eval("player", "document.getElementById('chat-input').hidden"))

            # the leaderboard lists the bots, as the Python client's leaderboard does
            board = python.wait_for_type(bc.PACKET_LEADERBOARD)
            bots = [nick for nick, _ in board.entries if nick not in ("Browser Player", "Python")]
            self.assertTrue(bots, board)
            shown = b.wait("player", f"""(() => {{
                const names = [...document.querySelectorAll('#leaderboard-list li')].map(li => li.textContent);
                return {bots!r}.every(n => names.includes(n)) && names; }})()""")
            self.assertIn("Browser Player", shown)
            b.screenshot("player", "chat-and-leaderboard.png")

            # two players are the limit: a third one (a fresh profile, another cookie) is refused
            b.open("third", self.url, WIDTH, HEIGHT)
            b.call("click", page="third", selector="#play")
            text = b.wait("third", "!document.getElementById('message').hidden && "
                                   "document.getElementById('message-text').textContent")
            self.assertEqual(text, "Server is full")
            b.screenshot("third", "server-full.png")
            b.call("close", page="third")

        self.assertEqual(b.call("errors", page="player"), [])

    def test_page_crypto_matches_python(self):
        # The page's own SHA-256 and HMAC at the padding boundaries, its keystream, and encrypted
        # blocks both ways against the Python client's cipher.
        b = self.browser
        b.open("crypto", self.url, WIDTH, HEIGHT)
        lengths = [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000]
        secret = bytes(range(40))
        s_in, s_out = bc.server_ciphers(secret)     # the page holds the client's side
        to_page = [s_out.encrypt(bytes([n % 251]) * n) for n in (0, 1, 31, 32, 33, 1000)]
        result = b.eval("crypto", f"""(async () => {{
            const c = await import("/crypto.js"), p = await import("/protocol.js");
            const data = (n) => Uint8Array.from({{ length: n }}, (_, i) => (i * 7 + n) & 255);
            const secret = Uint8Array.from({{ length: 40 }}, (_, i) => i);
            const {{ inCipher, outCipher }} = p.clientCiphers(secret);
            const blocks = {[list(x) for x in to_page]!r}.map((bytes) => {{
                const r = new p.Reader(Uint8Array.from(bytes));
                return c.hex(p.openBlock(inCipher, r, 4096).bytes);
            }});
            return {{
                sha: {lengths!r}.map((n) => c.hex(c.sha256(data(n)))),
                hmac: [c.hex(c.hmacSha256(data(20), data(100))), c.hex(c.hmacSha256(data(100), data(3)))],
                blocks,
                sealed: [0, 1, 33, 1000].map((n) => Array.from(p.sealBlock(outCipher, data(n), 4096))),
                account: p.localAccountId(data(32)),
            }};
        }})()""")
        data = lambda n: bytes((i * 7 + n) & 255 for i in range(n))
        self.assertEqual(result["sha"], [bc.sha256(data(n)).hex() for n in lengths])
        self.assertEqual(result["hmac"], [bc.hmac_sha256(data(20), data(100)).hex(),
                                          bc.hmac_sha256(data(100), data(3)).hex()])
        self.assertEqual(result["blocks"], [(bytes([n % 251]) * n).hex() for n in (0, 1, 31, 32, 33, 1000)])
        for n, sealed in zip((0, 1, 33, 1000), result["sealed"]):
            self.assertEqual(s_in.decrypt(bc.Reader(bytes(sealed))), data(n))
        self.assertEqual(result["account"], bc.local_account_id(data(32)))
        b.call("close", page="crypto")

    def test_zz_lost_connection_and_reconnect(self):
        # runs last: it stops the server
        b = self.browser
        b.open("lost", self.url, WIDTH, HEIGHT)
        b.call("type", page="lost", selector="#nick", text="Leaving")
        b.call("click", page="lost", selector="#play")
        b.wait("lost", "!document.getElementById('rules').hidden")
        b.call("click", page="lost", selector="#rules-confirm")
        b.wait("lost", "blobverse.renderer.drawn.own.length > 0")
        self.server.process.kill()
        text = b.wait("lost", "!document.getElementById('message').hidden && "
                              "document.getElementById('message-text').textContent")
        self.assertEqual(text, "Connection lost")
        b.call("click", page="lost", selector="#reconnect")
        text = b.wait("lost", "!document.getElementById('message').hidden && "
                              "document.getElementById('message-text').textContent")
        self.assertEqual(text, "Cannot connect to the server")


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    # Skipped as a whole (Chromium cannot start): CTest reports the test as skipped.
    if result.skipped and not result.failures and not result.errors and len(result.skipped) >= result.testsRun:
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)
