"""Client-info requests per second that one master server (blobverse-master) answers, asked by
several game servers at once.

The setup writes game-server accounts, players and unused connection cookies straight into the
master's database (the expensive Diffie-Hellman exchanges that make them are not what is
measured); then each simulated game server runs the real client-info exchange, one connection
per request, over its own cookies for the given time. Every answer is checked (tag, account id).

    python3 bench/master_bench.py --master build-release/blobverse-master --servers 4 --seconds 20
"""

import argparse
import hashlib
import json
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import blobverse_client as bc  # noqa: E402
import master_wire as mw  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--master", default="build/blobverse-master")
    parser.add_argument("--servers", type=int, default=4, help="concurrent game servers")
    parser.add_argument("--workers", type=int, default=4, help="master worker tasks")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--cookies", type=int, default=20000, help="cookies per game server")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="blobverse-master-bench-")
    port = free_port()
    with open(os.path.join(folder, "master.json"), "w") as f:
        json.dump({"port": port, "workers": args.workers, "cookie_lifetime": 3600}, f)
    master = subprocess.Popen([os.path.abspath(args.master)], cwd=folder, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        for raw in master.stdout:
            if b"listening on port" in raw:
                break
        threading.Thread(target=lambda: [None for _ in master.stdout], daemon=True).start()
        db = sqlite3.connect(os.path.join(folder, "master.db"), timeout=30)
        now = int(time.time())
        servers = []
        for g in range(args.servers):
            server_id, secret = b"server-bench%d" % g, os.urandom(32)
            db.execute("INSERT INTO servers (id, secret, created) VALUES (?, ?, ?)",
                       (server_id.decode(), secret, now))
            cookies = []
            for i in range(args.cookies):
                player = "player%d_%d" % (g, i % 50)
                if i < 50:
                    db.execute("INSERT INTO players (id, name_key, password, features, created) VALUES (?, ?, ?, 4, ?)",
                               (player, player, "x", now))
                cookie = os.urandom(32)
                cookies.append((cookie, player.encode()))
                db.execute("INSERT INTO cookies (cookie_hash, player, server, session_secret, expires) VALUES (?, ?, ?, ?, ?)",
                           (hashlib.sha256(cookie).digest(), player, server_id.decode(), os.urandom(32), now + 3600))
            servers.append((server_id, secret, cookies))
        db.commit()
        db.close()

        counts = [0] * args.servers
        latencies = [[] for _ in range(args.servers)]
        errors = []
        stop = time.monotonic() + args.seconds

        def run(g):
            server_id, secret, cookies = servers[g]
            for cookie, player in cookies:
                if time.monotonic() >= stop:
                    return
                t = time.monotonic()
                try:
                    got = mw.server_client_info(port, server_id, secret, cookie)[0]
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    errors.append(repr(e))
                    return
                if got != player:
                    errors.append("wrong player %r" % got)
                    return
                latencies[g].append(time.monotonic() - t)
                counts[g] += 1

        start = time.monotonic()
        threads = [threading.Thread(target=run, args=(g,)) for g in range(args.servers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(args.seconds + 60)
        elapsed = time.monotonic() - start
        total = sum(counts)
        all_latencies = sorted(x for part in latencies for x in part)
        p50 = all_latencies[len(all_latencies) // 2] * 1000 if all_latencies else 0
        p99 = all_latencies[int(len(all_latencies) * 0.99)] * 1000 if all_latencies else 0
        print("client-info requests: %d in %.1f s by %d game servers, %d master workers: %.0f per second "
              "(latency p50 %.1f ms, p99 %.1f ms)" % (total, elapsed, args.servers, args.workers,
                                                      total / elapsed, p50, p99))
        if errors:
            print("errors: %d, first: %s" % (len(errors), errors[0]))
            return 1
        return 0
    finally:
        master.kill()
        master.wait(10)
        import shutil
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
