"""Bots on a running server: the spawner fills the map one bot every two seconds, a human
takes a bot's place, and the bots steer towards food."""

import time
import unittest

import blobverse_client as bc
from server_harness import Server

START_SIZE = 10 ** 0.5 * 10    # the size of a new cell (mass 10)


def server_info(server):
    """The counts a server browser sees, asked without logging in."""
    with bc.GameClient.connect(port=server.port, timeout=5) as c:
        c.request_server_info(1)
        return c.wait_for_type(bc.PACKET_SERVER_INFO_RESPONSE, 5)


class Bots(unittest.TestCase):
    def test_spawning_replacing_and_feeding(self):
        with Server({"bots": 3, "map_size": 1500}) as server:
            server.start()
            server.wait_for_line("spawning bot #3", 15)
            deadline = time.monotonic() + 10
            while server_info(server).bots < 3:
                self.assertLess(time.monotonic(), deadline, server.tail(20))
                time.sleep(0.2)
            self.assertEqual(server.count("spawning bot #"), 3)

            # a human replaces one bot at the spawner's next check
            with bc.GameClient.connect(port=server.port, timeout=10) as human:
                human.join("human")
                human.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
                index = server.wait_for_line("error from server: Kicked bot", 10)
                prefix = server.lines[index].split("]")[0] + "]"
                self.assertTrue(prefix.startswith("[bot-"))
                server.wait_for_line(prefix + " bot quit", 5, index)
                time.sleep(2.5)
                self.assertEqual(server.count("spawning bot #"), 3)
                self.assertEqual(server_info(server).bots, 2)

                # the bots eat: some bot cell grows past the size it was born with
                deadline = time.monotonic() + 30
                grown = False
                while not grown and time.monotonic() < deadline:
                    human.collect(0.5)
                    grown = any(c["nick"].startswith("Bot #") and c["size"] > START_SIZE + 3
                                for c in human.cells.values() if c["nick"])
                    if not grown:
                        # follow a bot so that it stays in view
                        bots = [c for c in human.cells.values() if (c["nick"] or "").startswith("Bot #")]
                        if bots:
                            human.send_input(bots[0]["x"], bots[0]["y"])
                self.assertTrue(grown, "no bot grew; log:\n" + server.tail(20))


if __name__ == "__main__":
    unittest.main()
