"""The web client's drawing speed in headless Chromium: the page is loaded from a server started
in a private folder, then given a world of CELLS cells (one of them the player's, so the camera
follows it) and PELLETS pellets, all inside the player's view, with a cell update every 40 ms as
the server sends them. Over SECONDS seconds it measures the frames per second, the interval
between frames (p50, p99), the time each frame spends in the page's own moving and drawing
(p50, p99), and the processor time that all of the browser's processes used per frame.

    /usr/bin/python3 bench/web_client_bench.py [--server build/blobverse] [--cells 500]
        [--pellets 2000] [--seconds 10]

The interval is bounded below by the display's rate (60 Hz in headless Chromium); the work
time tells how much of a 16.7 ms frame the client uses. Chromium draws in software here
(--disable-gpu), which is the slow case.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from browser_driver import Browser  # noqa: E402
from server_harness import Server  # noqa: E402

import server_harness  # noqa: E402

WIDTH, HEIGHT = 1280, 720

# A world that fills the view of a small player (1920 x 1080 units around the origin) and moves
# every cell a little at each 40 ms update.
SETUP = """(() => {
    const { world } = blobverse;
    const CELLS = %(cells)d, PELLETS = %(pellets)d;
    let seed = 12345;
    const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
    const colour = () => (0xff000000 | (random() * 0xffffff)) >>> 0;
    const now = performance.now();
    world.mapSize = 14142;
    for (let i = 0; i < PELLETS; i++) {
        world.apply({ type: 8, pellets: [{ id: 100000 + i, x: (random() - 0.5) * 1860,
                      y: (random() - 0.5) * 1020, size: 10 + random() * 4, color: colour() }] }, now);
    }
    for (let i = 0; i < CELLS; i++) {
        const own = i === 0;
        world.apply({ type: 3, id: i + 1, cellType: i %% 25 === 0 && !own ? 1 : 0,
                      x: own ? 0 : (random() - 0.5) * 1700, y: own ? 0 : (random() - 0.5) * 860,
                      size: own ? 32 : 20 + random() * 60, color: colour(), account: "",
                      nick: "Player " + i, own }, now);
    }
    document.getElementById("menu").hidden = true;
    document.getElementById("hud").hidden = false;
    // Every cell circles its starting place, 20 units out.
    const home = [...world.cells.values()].map((c) => ({ id: c.id, x: c.x, y: c.y, size: c.size }));
    let tick = 0;
    setInterval(() => {
        tick++;
        const cells = home.map((c) => {
            const a = c.id * 0.7 + tick * 0.1;
            return { id: c.id, x: c.x + Math.cos(a) * 20, y: c.y + Math.sin(a) * 20, size: c.size };
        });
        world.apply({ type: 5, cells }, performance.now());
    }, 40);
    return world.cells.size;
})()"""


def cpu_seconds(root):
    """User and system time of a process and all its descendants, in seconds."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), int(fields[11]) + int(fields[12])))
    total, todo = 0, [root]
    with open(f"/proc/{root}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total = int(fields[11]) + int(fields[12])
    while todo:
        for pid, ticks in children.get(todo.pop(), []):
            total += ticks
            todo.append(pid)
    return total / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=server_harness.SERVER)
    parser.add_argument("--cells", type=int, default=500)
    parser.add_argument("--pellets", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    server_harness.SERVER = os.path.abspath(args.server)

    with Server({"bots": 0}) as server:
        server.start()
        server.wait_for_line("websocket proxy listening on port", 10)
        browser = Browser(lifetime=int(args.seconds) + 120)
        try:
            print("browser:", browser.launch())
            browser.open("bench", f"http://127.0.0.1:{server.websocket_port}/", WIDTH, HEIGHT)
            browser.eval("bench", SETUP % {"cells": args.cells, "pellets": args.pellets})
            time.sleep(2)   # warm-up: sprites made, code compiled
            pid = browser.call("pid")
            browser.eval("bench", "blobverse.frameTimes.length = 0, blobverse.workTimes.length = 0")
            cpu = cpu_seconds(pid)
            time.sleep(args.seconds)
            frames, work, drawn = browser.eval(
                "bench", "[blobverse.frameTimes, blobverse.workTimes, blobverse.renderer.drawn]")
            cpu = cpu_seconds(pid) - cpu
        finally:
            browser.close()
    if drawn["cells"] < args.cells or drawn["pellets"] < args.pellets:
        raise SystemExit(f"not everything was in view: {drawn}")
    fps = len(frames) / (sum(frames) / 1000)
    print(f"{args.cells} cells and {args.pellets} pellets in view, {WIDTH}x{HEIGHT}, {len(frames)} frames, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"frames per second {fps:.1f}")
    print(f"frame interval ms p50 {percentile(frames, 50):.2f} p99 {percentile(frames, 99):.2f}")
    print(f"frame work ms     p50 {percentile(work, 50):.2f} p99 {percentile(work, 99):.2f}")
    print(f"browser processor time per frame {cpu * 1000 / len(frames):.1f} ms (all processes)")


if __name__ == "__main__":
    main()
