"""The operator console on the server's standard input, driven through a pipe: every command,
wrong arguments, restart and stop through the usual sequences, and a closed standard input.
A player keeps getting its updates on the 40 ms grid while the console works."""

import json
import os
import socket
import time
import unittest

import blobverse_client as bc
from server_harness import Server
from test_server_faults import Observer


def joined(server, nick, account=None):
    c = bc.GameClient.connect(port=server.port, timeout=10)
    c.account = c.join(nick, account=account)
    c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
    return c


def client_number(server, start):
    """The number of the client whose connection was logged from line `start` on."""
    line = server.lines[server.wait_for_line(" connected", 5, start)]
    return int(line.split("client #")[1].split()[0])


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server({"map_size": 3000, "bot_spawn_interval": 200}, console=True).start()
        cls.observer = Observer(cls.server.port)
        cls.observer.start()

    @classmethod
    def tearDownClass(cls):
        cls.observer.stop()
        cls.server.stop()

    def answer(self, line, text, timeout=5):
        """Types the line and returns the first answer line holding text."""
        start = self.server.command(line)
        return self.server.lines[self.server.wait_for_line(text, timeout, start)]

    def test_help_status_and_players(self):
        mark = self.observer.mark()
        start = self.server.command("help")
        for command in ("status", "players", "kick N", "ban N", "unban ACCOUNT", "say TEXT",
                        "bots N", "restart", "stop"):
            self.server.wait_for_line("  " + command, 5, start)
        self.answer("status", "status: uptime")
        tick = self.answer("status", "status: tick p50")
        self.assertRegex(tick, r"p99 \d+\.\d ms over \d+ updates")
        # traffic is measured over whole seconds: the observer's updates show within two
        deadline = time.monotonic() + 3
        while True:
            memory = self.answer("status", "status: memory")
            if "out 0/s" not in memory or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        self.assertRegex(memory, r"memory [1-9]\d* KB \(server heap [1-9]\d* KB\), bytes in \d+/s, out [1-9]\d*/s")

        start = len(self.server.lines)
        c = joined(self.server, "carol")
        number = client_number(self.server, start)
        try:
            line = self.answer("players", "  #%d " % number)
            account = c.account.account_id
            self.assertIn("nick=carol account=%s address=127.0.0.1 version=2 mass=" % account, line)
            self.assertRegex(line, r"connected=\d+s$")
            self.assertNotIn("(browser)", line)
        finally:
            c.close()
        self.observer.check(self, mark)

    def test_say_and_bots(self):
        c = joined(self.server, "dave")
        try:
            self.server.command("say   hello   everyone ")
            p = c.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "hello   everyone", 5)
            self.assertEqual(p.style, 0x01880000)
            # each human in the game takes a bot's place: the observer and dave leave one of three
            start = len(self.server.lines)
            self.assertIn("bot target 3 (was 0)", self.answer("bots 3", "bot target"))
            self.server.wait_for_line("spawning bot #", 10, start)
            zero = self.server.command("bots 0")
            zero = self.server.wait_for_line("bot target", 5, zero)
            self.assertIn("bot target 0 (was 3)", self.server.lines[zero])
            self.server.wait_for_line("prelogin version", 10, start)
            # A bot counts once it is in the game, so a slow answer may let a second check
            # spawn again before the new target; after it, none is spawned.
            time.sleep(0.5)
            self.assertFalse([line for line in self.server.lines[zero:] if "spawning bot #" in line])
        finally:
            c.close()

    def test_kick_ban_and_unban(self):
        start = len(self.server.lines)
        victim = joined(self.server, "mallory")
        number = client_number(self.server, start)
        witness = joined(self.server, "witness")
        try:
            self.answer("kick %d  spamming the chat" % number,
                        "* Kicked %s (mallory) for: spamming the chat by console" % victim.account.account_id)
            victim.wait_closed(5)
            self.assertIn("You have been kicked", victim.errors)
            witness.wait_for(lambda p: p.type == bc.PACKET_CHAT and p.message == "Kicked mallory", 5)

            start = len(self.server.lines)
            again = joined(self.server, "mallory", account=victim.account)
            number = client_number(self.server, start)
            self.answer("ban %d" % number, "* Banned %s (mallory) for:  by console" % victim.account.account_id)
            again.wait_closed(5)
            again.close()
            with open(os.path.join(self.server.folder, "bans.json")) as f:
                self.assertEqual(json.load(f)["account"], {victim.account.account_id: [""]})
            refused = bc.GameClient.connect(port=self.server.port, timeout=5)
            with self.assertRaises(bc.Refused):
                refused.handshake(cookie=victim.account.cookie, key=victim.account.session_secret)
            refused.close()

            self.answer("unban " + victim.account.account_id, "console: unbanned " + victim.account.account_id)
            joined(self.server, "mallory", account=victim.account).close()
            self.answer("unban " + victim.account.account_id, "is not banned")
        finally:
            victim.close()
            witness.close()

    def test_wrong_commands_get_one_line(self):
        cases = [
            ("frobnicate", "console: unknown command 'frobnicate', type help for the list"),
            ("kick", "console: usage: kick N [reason]"),
            ("kick x", "console: usage: kick N [reason]"),
            ("kick 99999", "console: no client #99999"),
            ("ban -2", "console: usage: ban N [reason]"),
            ("unban", "console: usage: unban ACCOUNT"),
            ("unban a b", "console: usage: unban ACCOUNT"),
            ("say", "console: usage: say TEXT"),
            ("bots", "console: usage: bots N (0 to 1000)"),
            ("bots many", "console: usage: bots N (0 to 1000)"),
            ("bots 1001", "console: usage: bots N (0 to 1000)"),
            ("status now", "console: usage: status"),
            ("restart please", "console: usage: restart"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                start = self.server.command(line)
                index = self.server.wait_for_line("console: ", 5, start)
                self.assertEqual(self.server.lines[index].split("console: ", 1)[1], expected.split("console: ", 1)[1])
        # a line that is empty or only blanks is no command at all
        start = self.server.command("   ")
        self.server.command("help")
        index = self.server.wait_for_line("commands:", 5, start)
        self.assertFalse([line for line in self.server.lines[start:index] if "console: " in line])

    def test_ban_needs_an_account(self):
        start = len(self.server.lines)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5):
            number = client_number(self.server, start)
            self.answer("ban %d" % number, "console: client #%d has no account to ban" % number)


class ConsoleLifecycle(unittest.TestCase):
    def test_restart_then_stop(self):
        with Server({"exit_on_restart": False}, console=True) as server:
            server.start()
            start = server.command("restart")
            server.wait_for_line("console: restart requested", 5, start)
            server.wait_for_line("restarting...", 5, start)
            server.wait_for_line("game server listening on port", 10, start)
            # the new generation takes commands from the same console
            start = server.command("stop")
            server.wait_for_line("console: stop requested", 5, start)
            self.assertEqual(server.wait_exit(10), 0)
            self.assertEqual(server.count("restarting..."), 1)

    def test_closed_standard_input_leaves_the_server_running(self):
        with Server({"map_size": 3000}, console=True) as server:
            server.start()
            server.close_console()
            server.wait_for_line("console: standard input closed", 5)
            observer = Observer(server.port)
            observer.start()
            try:
                time.sleep(0.5)
                observer.check(self, 0)
                self.assertIsNone(server.process.poll())
            finally:
                observer.stop()


if __name__ == "__main__":
    unittest.main()
