"""Live status: GET /status on the WebSocket port (the figures and the leaderboard as JSON,
without account ids or addresses; 503 while no server generation runs) and the one-line
status that the log gets at a fixed interval."""

import http.client
import json
import socket
import time
import unittest

import blobverse_client as bc
from server_harness import Server

FIGURES = {"uptime_s", "players", "max_players", "bots", "ticks", "tick_p50_us", "tick_p99_us",
           "dropped_ticks", "heap_kb", "memory_kb", "bytes_in_per_s", "bytes_out_per_s", "leaderboard"}


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


class Status(unittest.TestCase):
    def test_status_document_and_minute_line(self):
        config = {"map_size": 3000, "bots": 2, "bot_spawn_interval": 200, "max_players": 7,
                  "status_line_interval": 2}
        with Server(config) as server:
            server.start()
            with bc.GameClient.connect(port=server.port, timeout=10) as c:
                account = c.join("statler")
                c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
                deadline = time.monotonic() + 10
                while True:
                    status, headers, body = get(server.websocket_port, "/status")
                    self.assertEqual(status, 200)
                    doc = json.loads(body)
                    nicks = [entry["nick"] for entry in doc["leaderboard"]]
                    # traffic is measured over whole seconds: wait for the first one too
                    settled = "statler" in nicks and doc["bots"] == 1 and doc["bytes_out_per_s"] > 0
                    if settled or time.monotonic() > deadline:
                        break
                    time.sleep(0.3)
                self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
                self.assertEqual(headers["Cache-Control"], "no-store")
                self.assertEqual(set(doc), FIGURES)
                self.assertEqual((doc["players"], doc["max_players"], doc["bots"]), (1, 7, 1))
                self.assertIn("statler", nicks)
                for entry in doc["leaderboard"]:
                    self.assertEqual(set(entry), {"nick", "mass"})
                    self.assertIsInstance(entry["mass"], int)
                self.assertGreater(doc["ticks"], 0)
                self.assertLessEqual(doc["tick_p50_us"], doc["tick_p99_us"])
                self.assertGreater(doc["bytes_out_per_s"], 0)
                self.assertGreater(doc["heap_kb"], 0)
                # nothing that names an account or an address
                text = body.decode("utf-8")
                for secret in (account.account_id, "127.0.0.1", "account", "address", "cookie"):
                    self.assertNotIn(secret, text)

                status, headers, body = get(server.websocket_port, "/status", "HEAD")
                self.assertEqual((status, body), (200, b""))

                index = server.wait_for_line("status: players=1 bots=", 10)
                self.assertRegex(server.lines[index],
                                 r"status: players=1 bots=\d+ tick_p99=\d+\.\d ms dropped=\d+ memory=\d+ KB heap=\d+ KB")

    def test_no_server_running(self):
        # the game port is taken, so every generation fails at once while the proxy serves
        with socket.socket() as blocker:
            blocker.bind(("0.0.0.0", 0))
            blocker.listen(1)
            server = Server({"port": blocker.getsockname()[1], "exit_on_restart": False})
            with server:
                server.start(wait_for="restarting...")
                status, headers, body = get(server.websocket_port, "/status")
                self.assertEqual(status, 503)
                self.assertEqual(json.loads(body), {"error": "no server running"})


if __name__ == "__main__":
    unittest.main()
