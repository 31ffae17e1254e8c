"""The server's start-up: the first start in an empty folder, a broken server.json, and a
wrongly typed key met by a later server generation."""

import json
import os
import signal
import unittest

from server_harness import Server


class StartUp(unittest.TestCase):
    def test_first_start_writes_defaults_and_ends(self):
        with Server() as server:
            server.start(wait_for=None)
            self.assertEqual(server.wait_exit(), 0)
            with open(os.path.join(server.folder, "server.json"), encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(list(json.loads(text).items()),
                             [("port", 12345), ("map_size", 14142.1356), ("bots", 50),
                              ("max_players", 50), ("auto_restart", 30), ("exit_on_restart", False)])
            self.assertIn("14142.1356", text)
            self.assertIn("The configuration file has been written to 'server.json', review it and "
                          "run the server again.", server.log())

    def test_unparsable_configuration_ends_with_status_1(self):
        with Server() as server:
            server.write("server.json", '{"port": 12345,')
            server.start(wait_for=None)
            self.assertEqual(server.wait_exit(), 1)
            self.assertIn("Error in server configuration file: ", server.log())

    def test_wrongly_typed_key_restarts_or_ends(self):
        # "bots" is read by the server task only: the main task starts a generation, which
        # fails, and takes that as a restart request
        with Server({"bots": "many", "exit_on_restart": True}) as server:
            server.start(wait_for=None)
            self.assertEqual(server.wait_exit(), 0)
            self.assertEqual(server.count("restarting..."), 1)
            self.assertIn("not an integer", server.log())
        with Server({"bots": "many", "exit_on_restart": False}) as server:
            server.start(wait_for=None)
            # the next generation starts a second later and fails the same way
            server.wait_for_count("restarting...", 2, timeout=20)
            self.assertIsNone(server.process.poll())

    def test_ctrl_c_ends_the_server_at_once(self):
        with Server({"bots": 2, "bot_spawn_interval": 100}) as server:
            server.start()
            server.wait_for_line("spawning bot #2")
            before = len(server.lines)
            server.process.send_signal(signal.SIGINT)
            self.assertEqual(server.wait_exit(5), -signal.SIGINT)
            self.assertNotIn("error", "\n".join(server.lines[before:]))


if __name__ == "__main__":
    unittest.main()
