"""The web client in a real browser (headless Chromium driven by tests/browser/driver.mjs)
against a server started here: the page loads, a player enters a nick and plays, its cell is
drawn where the page says (checked on a screenshot's pixels), the mouse steers it, chat goes
both ways with a Python client, the leaderboard lists the bots, a full server and a lost
connection are told to the player. Screenshots are kept in build/test-artifacts/web/."""

import math
import time
import unittest

import blobverse_client as bc
from browser_driver import Browser, read_png
from server_harness import Server

TIMEOUT = 15
WIDTH, HEIGHT = 800, 600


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

        # the drawn cell is on the screenshot, in its colour
        b.call("mouse", page="player", x=WIDTH // 2, y=HEIGHT // 2)
        own = self.own_cells()[0]
        path = b.screenshot("player", "playing.png")
        width, height, rows = read_png(path)
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        x, y = round(own["x"]), round(own["y"])
        self.assertLess(math.hypot(x - WIDTH / 2, y - HEIGHT / 2), 5, own)   # the camera follows it
        expected = ((own["color"] >> 16) & 255, (own["color"] >> 8) & 255, own["color"] & 255)
        # somewhere around the centre (the name is written over the middle), in the cell's colour
        probes = [rows[y + dy][x + dx] for dx, dy in ((0, -0.6), (0, 0.6), (-0.6, 0), (0.6, 0))
                  for dx, dy in [(round(dx * own["r"]), round(dy * own["r"]))]]
        self.assertTrue(any(color_distance(p, expected) <= 8 for p in probes), (probes, expected))

        # the mouse steers: aim towards the map's middle, so that no border stops the cell
        start = self.own_world_position()
        dx, dy = -start[0], -start[1]
        norm = math.hypot(dx, dy) or 1
        b.call("mouse", page="player", x=WIDTH / 2 + dx / norm * 250, y=HEIGHT / 2 + dy / norm * 250)
        deadline = time.monotonic() + TIMEOUT
        while True:
            now = self.own_world_position()
            if math.hypot(now[0], now[1]) < math.hypot(start[0], start[1]) - 100:
                break
            self.assertLess(time.monotonic(), deadline, f"the cell did not move: {start} -> {now}")
            time.sleep(0.2)
        b.call("mouse", page="player", x=WIDTH // 2, y=HEIGHT // 2)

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
    unittest.main(verbosity=2)
