"""The game server under load: for each bot count, start the server in a private folder, let
the bots fill the map, join one observing player and read the server's own tick statistics.

Rows on the default map (--bots) and at constant density (--dense-bots: the map side scaled
with the square root of the player count, so that every row has the density of 200 players
on the default map). Printed per row: the server task's thread CPU time per tick and the wall
time of one world update (p50 and p99, ms), dropped ticks per minute, the bytes per second that
the observing player receives, the server's resident memory, the server heap per client (the
collected heap beyond that of the same map with the observer alone, divided by the clients),
and the mean time of each phase of an update (the profile of a tick).

Bots are tasks of the server's process: with many of them their threads compete with the
server task for the processors, so the CPU figures are the steadier ones.

    /usr/bin/python3 bench/server_bench.py --server build-release/blobverse \
        [--bots 50 200 500] [--dense-bots 500 1000]
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
import blobverse_client as bc  # noqa: E402

STATS = re.compile(r"tick stats: ticks=(\d+) dropped=(\d+) update_us p50=(\d+) p99=(\d+) "
                   r"cpu_us p50=(\d+) p99=(\d+) clients=(\d+)")
PHASES = re.compile(r"tick phases \(mean us\): (.*)")
HEAP = re.compile(r"heap = (\d+) KB")
DEFAULT_MAP_SIZE = 14142.1356
DENSITY_PLAYERS = 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CountingTransport(bc.SocketTransport):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.received = 0

    def recv(self, n):
        data = super().recv(n)
        self.received += len(data)
        return data


class Run:
    """One server with `bots` bots and one observing player."""

    def __init__(self, server_path, bots, map_size, timeout):
        self.folder = tempfile.mkdtemp(prefix="blobverse-bench-")
        self.port = free_port()
        self.timeout = timeout
        config = {"port": self.port, "websocket_port": 0, "bots": bots + 1, "max_players": 50,
                  "exit_on_restart": True, "debug_tick_stats": True, "bot_spawn_interval": 20,
                  "debug_heap": True, "map_size": map_size}
        with open(os.path.join(self.folder, "server.json"), "w") as f:
            json.dump(config, f)
        self.bots = bots
        self.lines = []
        self.cond = threading.Condition()
        self.process = subprocess.Popen([os.path.abspath(server_path)], cwd=self.folder, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for raw in self.process.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, start=0):
        deadline = time.monotonic() + self.timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    m = re.search(pattern, self.lines[i])
                    if m:
                        return i, m
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("no line matching %r; last lines:\n%s"
                                       % (pattern, "\n".join(self.lines[-20:])))
                self.cond.wait(0.5)

    def rss_mib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def measure(self, periods):
        self.wait_line(r"game server listening on port")
        transport = CountingTransport("127.0.0.1", self.port, 10)
        observer = bc.GameClient(transport, timeout=10)
        observer.join("observer")
        reading = threading.Event()
        reading.set()

        def read():
            while reading.is_set():
                try:
                    observer.read_packet(2)
                except bc.Timeout:
                    pass
                except Exception:
                    return

        threading.Thread(target=read, daemon=True).start()
        if self.bots:
            self.wait_line(r"spawning bot #%d\b" % self.bots)
        # let the last bots join and the world settle, then start at a period boundary
        time.sleep(5)
        index, _ = self.wait_line(STATS.pattern, len(self.lines))
        start_bytes, start_time = transport.received, time.monotonic()
        samples, phases = [], []
        for _ in range(periods):
            index, m = self.wait_line(STATS.pattern, index + 1)
            samples.append([int(v) for v in m.groups()])
            phase_index, p = self.wait_line(PHASES.pattern, index)
            phases.append(dict(kv.split("=") for kv in p.group(1).split()))
        elapsed = time.monotonic() - start_time
        rate = (transport.received - start_bytes) / elapsed
        rss = self.rss_mib()
        _, h = self.wait_line(HEAP.pattern, index)
        reading.clear()
        observer.close()
        return summarise(samples, phases, rate, rss, int(h.group(1)))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def summarise(samples, phases, rate, rss, heap_kb):
    ticks = sum(s[0] for s in samples)
    dropped = sum(s[1] for s in samples)
    worst = lambda i: max(s[i] for s in samples) / 1000.0
    median = lambda i: sorted(s[i] for s in samples)[len(samples) // 2] / 1000.0
    minutes = len(samples) * 10 / 60.0
    mean_phases = {k: sum(int(p[k]) for p in phases) / len(phases) / 1000.0 for k in phases[0]}
    return dict(cpu_p50=median(4), cpu_p99=worst(5), update_p50=median(2), update_p99=worst(3),
                dropped_per_min=dropped / minutes, ticks=ticks, bytes_per_s=rate, rss=rss,
                clients=samples[-1][6], phases=mean_phases, heap_kb=heap_kb)


def measure(server, bots, map_size, args):
    run = Run(server, bots, map_size, args.timeout)
    try:
        return run.measure(args.periods)
    finally:
        run.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", default="build-release/blobverse")
    parser.add_argument("--bots", type=int, nargs="*", default=[50, 200, 500])
    parser.add_argument("--dense-bots", type=int, nargs="*", default=[500, 1000])
    parser.add_argument("--periods", type=int, default=3, help="10-second periods measured")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()

    rows = [(bots, DEFAULT_MAP_SIZE) for bots in args.bots]
    rows += [(bots, DEFAULT_MAP_SIZE * ((bots + 1) / DENSITY_PLAYERS) ** 0.5)
             for bots in args.dense_bots]
    print("| bots | map side | clients | cpu/tick p50 | cpu/tick p99 | update p50 | update p99 "
          "| dropped/min | bytes/s to a player | RSS MiB | heap KB per client |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    profiles, empty_heap = [], {}
    for bots, map_size in rows:
        if map_size not in empty_heap:
            empty_heap[map_size] = measure(args.server, 0, map_size, args)["heap_kb"]
        r = measure(args.server, bots, map_size, args)
        per_client = (r["heap_kb"] - empty_heap[map_size]) / max(1, r["clients"] - 1)
        print("| %d | %.0f | %d | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.1f | %.0f | %.0f | %.1f |"
              % (bots, map_size, r["clients"], r["cpu_p50"], r["cpu_p99"], r["update_p50"],
                 r["update_p99"], r["dropped_per_min"], r["bytes_per_s"], r["rss"], per_client),
              flush=True)
        profiles.append((bots, map_size, r["phases"]))
    print()
    print("Mean time of each phase of an update (ms):")
    for bots, map_size, phases in profiles:
        print("  %4d bots, side %5.0f: %s"
              % (bots, map_size, "  ".join("%s %.2f" % kv for kv in phases.items())))


if __name__ == "__main__":
    main()
