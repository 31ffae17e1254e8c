"""Game sessions against a running server: pre-login, login, rules of both protocol versions,
the game itself (world updates, input, split and eject), chat, leaderboard, server info,
moderation and every refusal with its text."""

import json
import math
import os
import time
import unittest

import blobverse_client as bc
from server_harness import Server
from websocket_client import WebSocketTransport

MODERATOR = bc.LocalAccount(b"moderator cookie of the session tests")
RULES = ["Be nice", "No teaming"]


def join(server, nick, account=None, version=bc.VERSION, **options):
    client = bc.GameClient.connect(port=server.port, timeout=10, **options)
    client.join(nick, account=account, version=version)
    return client


def prelogin_refusal(server, cookie, version=2):
    """Presents the cookie and reads until the server closes; returns the error reasons."""
    with bc.GameClient.connect(port=server.port, timeout=5) as c:
        c.prelogin(version, cookie)
        c.wait_closed(5)
        return c.errors


def wait_own_cell(client, timeout=5):
    client.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, timeout)
    return client.own_cells()[0]


class Sessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server({"rules": RULES, "moderators": [MODERATOR.account_id],
                             "map_size": 3000}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_version_1_reads_rules_as_chat_and_plays_at_once(self):
        with join(self.server, "reader", version=1) as c:
            cell = wait_own_cell(c)
            lines = [(p.message, p.style) for p in c.chat]
            self.assertIn(("Server rules:", 0x01CC0000), lines)
            self.assertIn(("Be nice", 0x01880000), lines)
            self.assertIn(("No teaming", 0x01880000), lines)
            self.assertEqual(cell["nick"], "reader")

    def test_version_2_waits_for_the_rules_confirmation(self):
        with join(self.server, "confirmer", auto_confirm_rules=False) as c:
            rules = c.wait_for_type(bc.PACKET_SERVER_RULES)
            self.assertEqual(rules.rules, RULES)
            early = c.collect(0.5)
            self.assertFalse([p for p in early if p.type in (bc.PACKET_ADD_CELL, bc.PACKET_UPDATE_CELLS)])
            c.confirm_rules()
            wait_own_cell(c)
            self.server.wait_for_line("* [%s] confirmer respawned" % c_account(c))

    def test_input_moves_the_own_cell(self):
        with join(self.server, "mover") as c:
            wait_own_cell(c)
            c.steer_and_see_it_move()

    def test_chat_is_relayed_with_collapsed_spaces_and_the_real_nick(self):
        with join(self.server, "talker") as a, join(self.server, "listener") as b:
            wait_own_cell(a)
            wait_own_cell(b)
            a.send_chat("hello   big  world", nick="somebody else", account_id="guest-forged")
            for c in (a, b):
                p = c.wait_for(lambda p: p.type == bc.PACKET_CHAT and "hello" in p.message)
                self.assertEqual((p.message, p.nick, p.account_id, p.style),
                                 ("hello big world", "talker", c_account(a), 0))
            self.server.wait_for_line("* [%s] talker: hello big world" % c_account(a))

    def test_leaderboard_and_server_info(self):
        with join(self.server, "ranked") as c:
            wait_own_cell(c)
            board = c.wait_for_type(bc.PACKET_LEADERBOARD, 5)
            self.assertIn("ranked", [nick for nick, style in board.entries])
            self.assertEqual(board.entries[board.own_place - 1][0], "ranked")
            self.assertEqual(board.own_nick, "ranked")
            c.request_server_info(1)
            info = c.wait_for_type(bc.PACKET_SERVER_INFO_RESPONSE)
            self.assertGreaterEqual(info.players, 1)
            self.assertEqual(info.max_players, 50)

    def test_unnamed_players_are_numbered(self):
        first = join(self.server, "Unnamed")
        second = join(self.server, "Unnamed")
        try:
            self.assertEqual(wait_own_cell(first)["nick"], "Unnamed (1)")
            self.assertEqual(wait_own_cell(second)["nick"], "Unnamed (2)")
            first.close()
            self.server.wait_for_line("Unnamed (1) has quit")
            with join(self.server, "Unnamed") as third:
                self.assertEqual(wait_own_cell(third)["nick"], "Unnamed (1)")
        finally:
            first.close()
            second.close()

    def test_refusals(self):
        self.assertEqual(prelogin_refusal(self.server, bc.LocalAccount().cookie, version=3),
                         ["Incompatible version"])
        for nick, reason in (("", "Nick not provided"), ("x" * 33, "Nick is too long")):
            with self.subTest(reason=reason):
                with bc.GameClient.connect(port=self.server.port, timeout=5) as c:
                    c.join(nick)
                    c.wait_closed(5)
                    self.assertEqual(c.errors[-1], reason)
        with join(self.server, "y" * 32) as c:
            self.assertEqual(wait_own_cell(c)["nick"], "y" * 32)

    def test_login_before_the_cookie_check_and_wrong_cookie(self):
        c = bc.GameClient.connect(port=self.server.port, timeout=5)
        c.send_payload(bytes([bc.PACKET_LOGIN, 0]))
        c.wait_closed(5)
        self.assertEqual(c.errors, ["Cookie not verified"])
        c.close()
        c = bc.GameClient.connect(port=self.server.port, timeout=5)
        c.prelogin(2, b"short cookie", key=b"k" * 32)
        self.assertEqual(c.wait_closed(5), [])
        c.close()
        self.server.wait_for_line("wrong cookie")
        c = bc.GameClient.connect(port=self.server.port, timeout=5)
        c.send_payload(bc.encode_prelogin(2, None))
        c.wait_closed(5)
        c.close()
        self.server.wait_for_line("no cookie present")

    def test_one_connection_per_account(self):
        account = bc.LocalAccount()
        first = join(self.server, "twin", account=account)
        try:
            wait_own_cell(first)
            with join(self.server, "twin again", account=account) as second:
                first.wait_closed(5)
                self.assertIn("Only one connection per account is allowed", first.errors)
                self.assertEqual(wait_own_cell(second)["nick"], "twin again")
        finally:
            first.close()

    def test_a_banned_address_is_refused_at_login(self):
        # An address listed on its own in bans.json (edited while the server runs) is refused
        # as a banned account is; taking it off the list lets the same player in again.
        path = os.path.join(self.server.folder, "bans.json")
        saved = open(path, encoding="utf-8").read() if os.path.exists(path) else None
        stamp = time.time() + 10

        def write_bans(ips):
            nonlocal stamp
            bans = json.loads(saved) if saved else {"account": {}, "ip": []}
            bans["ip"] = ips
            with open(path, "w", encoding="utf-8") as f:
                json.dump(bans, f)
            stamp += 2  # a modification time the server has not seen yet
            os.utime(path, (stamp, stamp))

        try:
            account = bc.LocalAccount()
            write_bans(["127.0.0.1"])
            self.assertEqual(prelogin_refusal(self.server, account.cookie), ["You have been kicked"])
            write_bans([])
            with join(self.server, "forgiven", account=account) as c:
                wait_own_cell(c)
        finally:
            if saved is None:
                os.remove(path)
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(saved)
                os.utime(path, (stamp + 2, stamp + 2))

    def test_kick_and_ban_by_a_moderator(self):
        with join(self.server, "boss", account=MODERATOR) as boss, \
                join(self.server, "pest") as pest, join(self.server, "witness") as witness:
            for c in (boss, pest, witness):
                wait_own_cell(c)
            witness.kick_player(c_account(pest), reason="no rights")
            time.sleep(0.5)
            self.assertNotIn("You have been kicked", pest.errors)
            boss.kick_player(c_account(pest), ban=True, reason="spam")
            pest.wait_closed(5)
            self.assertIn("You have been kicked", pest.errors)
            witness.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "Banned pest"
                             and p.style == 0x01880000)
            self.server.wait_for_line("* Banned %s (pest) for: spam by %s (boss)"
                                      % (c_account(pest), MODERATOR.account_id))
            with open(os.path.join(self.server.folder, "bans.json"), encoding="utf-8") as f:
                self.assertIn(c_account(pest), json.load(f)["account"])
            self.assertEqual(prelogin_refusal(self.server, pest.cookie), ["You have been kicked"])


class OverWebSocket(unittest.TestCase):
    def test_a_browser_plays_through_the_proxy(self):
        with Server({"map_size": 3000}) as server:
            server.start()
            server.wait_for_line("websocket proxy listening on port %d" % server.websocket_port)
            transport = WebSocketTransport.connect("127.0.0.1", server.websocket_port, timeout=10)
            with bc.GameClient(transport, timeout=10) as browser, join(server, "tcp player") as player:
                browser.join("browser")
                wait_own_cell(browser)
                browser.steer_and_see_it_move()
                wait_own_cell(player)
                player.send_chat("hi browser")
                browser.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "hi browser")
                browser.send_chat("hi tcp")
                player.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "hi tcp"
                                and p.nick == "browser")


class Limits(unittest.TestCase):
    def test_full_server_refuses_humans(self):
        with Server({"max_players": 1}) as server:
            server.start()
            with join(server, "first") as first:
                wait_own_cell(first)
                self.assertEqual(prelogin_refusal(server, bc.LocalAccount().cookie), ["Server is full"])


def clearest_direction(client, reach=250):
    """The direction (of 32) in which mass thrown by every own cell stays furthest from the
    viruses and from the player's other cells over its first `reach` units of flight."""
    cells = client.own_cells()
    viruses = [v for v in client.cells.values() if v["cell_type"] == bc.CELL_VIRUS]

    def clearance(angle):
        dx, dy = math.cos(angle), math.sin(angle)
        worst = math.inf
        for cell in cells:
            others = [o for o in cells if o is not cell] + viruses
            for step in range(0, reach + 1, 10):
                x = cell["x"] + dx * (cell["size"] + step)
                y = cell["y"] + dy * (cell["size"] + step)
                for o in others:
                    worst = min(worst, math.hypot(x - o["x"], y - o["y"]) - o["size"])
        return worst

    return max((2 * math.pi * i / 32 for i in range(32)), key=clearance)


class SplitAndEject(unittest.TestCase):
    def test_a_grown_cell_splits_and_ejects(self):
        # a small map is dense with pellets, so steering at the nearest one grows the cell fast
        with Server({"map_size": 400}) as server:
            server.start()
            with join(server, "grower") as c:
                wait_own_cell(c)
                deadline = time.monotonic() + 40
                while time.monotonic() < deadline:
                    cell = c.own_cells()[0]
                    if cell["size"] ** 2 / 100 >= 40:
                        break
                    if c.pellets:
                        x, y = min(c.pellets.values(), key=lambda p: (p[0] - cell["x"]) ** 2 + (p[1] - cell["y"]) ** 2)[:2]
                        c.send_input(x, y)
                    c.collect(0.1)
                else:
                    self.fail("the cell did not grow")
                c.send_input(cell["x"] + 300, cell["y"])
                c.split()
                c.wait_for(lambda p: len(c.own_cells()) >= 2, 5)
                # Thrown mass that flies into a virus or the other half within a tick or two is
                # eaten before any update shows it, so throw it the way that is clearest.
                angle = clearest_direction(c)
                cell = c.own_cells()[0]
                c.send_input(cell["x"] + 1000 * math.cos(angle), cell["y"] + 1000 * math.sin(angle))
                c.eject()
                c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.cell_type == bc.CELL_EJECTED_MASS, 5)


def c_account(client):
    return bc.local_account_id(client.cookie)


if __name__ == "__main__":
    unittest.main()
