"""Headless Chromium for the web client's tests and benchmark, driven through
tests/browser/driver.mjs (puppeteer-core over the DevTools protocol, pointed at the system's
/usr/bin/chromium; tools/setup.sh installs both). Every call is bounded in time, and close()
ends the driver and the browser.

Also a small PNG reader for checking screenshot pixels independently of the browser."""

import json
import os
import queue
import struct
import subprocess
import threading
import unittest
import zlib

from harness import SOURCE_DIR, build_path

DRIVER = os.path.join(SOURCE_DIR, "tests", "browser", "driver.mjs")
CHROMIUM = os.environ.get("BLOBVERSE_CHROMIUM", "/usr/bin/chromium")
ARTIFACTS = build_path("test-artifacts", "web")


class DriverError(AssertionError):
    pass


class Browser:
    """One driver process with one headless browser. launch() skips the calling test (with the
    reason) only when Chromium itself cannot start; a missing driver is a failure."""

    def __init__(self, lifetime=300):
        if not os.path.exists(os.path.join(os.path.dirname(DRIVER), "node_modules", "puppeteer-core")):
            raise DriverError("puppeteer-core is not installed in tests/browser (run tools/setup.sh)")
        env = dict(os.environ, DRIVER_LIFETIME_MS=str(lifetime * 1000))
        self.process = subprocess.Popen(["node", DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.answers = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(line)
        self.answers.put(None)

    def _read_errors(self):
        for line in self.process.stderr:
            self.stderr.append(line.rstrip("\n"))

    def call(self, cmd, timeout=30, **args):
        request = dict(args, cmd=cmd, timeout=int(timeout * 1000))
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        try:
            line = self.answers.get(timeout=timeout + 10)
        except queue.Empty:
            raise DriverError(f"the driver did not answer {cmd} in time") from None
        if line is None:
            raise DriverError("the driver ended; its errors:\n" + "\n".join(self.stderr[-20:]))
        answer = json.loads(line)
        if "error" in answer:
            raise DriverError(f"{cmd}: {answer['error']}")
        return answer["ok"]

    def launch(self):
        if not os.path.exists(CHROMIUM):
            self.close()
            raise unittest.SkipTest(f"{CHROMIUM} is not installed (tools/setup.sh installs it)")
        try:
            return self.call("launch", executable=CHROMIUM, timeout=40)
        except DriverError as e:
            self.close()
            raise unittest.SkipTest(f"chromium cannot start here: {e}") from None

    def open(self, page, url, width=1280, height=720):
        return self.call("open", page=page, url=url, width=width, height=height)

    def eval(self, page, expr):
        return self.call("eval", page=page, expr=expr)

    def wait(self, page, expr, timeout=15):
        return self.call("wait", page=page, expr=expr, timeout=timeout)

    def screenshot(self, page, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.call("screenshot", page=page, path=path)
        return path

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(15)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait(10)


def read_png(path):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG without interlacing; rows[y] is a
    list of (r, g, b) tuples."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, color_type, _, _, interlace = header
    if depth != 8 or color_type not in (2, 6) or interlace:
        raise ValueError("unsupported PNG layout")
    channels = 3 if color_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows
