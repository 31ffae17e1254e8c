"""Runs the game server (build/blobverse) in a private folder for a test: free loopback ports,
a server.json of the test's choosing, its log collected from standard error, and a bounded
life: every wait has a deadline and stop() kills the process. With console=True the server's
standard input is a pipe: command(line) types a line on the operator console, close_console()
ends its input."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from harness import build_path

SERVER = build_path("blobverse")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, config=None, folder=None, extra_files=None, console=False):
        self.folder = folder or tempfile.mkdtemp(prefix="blobverse-test-")
        self.port = free_port()
        self.websocket_port = free_port()
        if config is not None:
            settings = {"port": self.port, "websocket_port": self.websocket_port,
                        "bots": 0, "max_players": 50, "exit_on_restart": True}
            settings.update(config)
            self.write("server.json", json.dumps(settings))
        for name, text in (extra_files or {}).items():
            self.write(name, text)
        self.console = console
        self.lines = []
        self.lock = threading.Condition()
        self.process = None
        self.reader = None

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w", encoding="utf-8") as f:
            f.write(text)

    def start(self, wait_for="game server listening on port", timeout=20):
        # Ctrl-C must reach the server as it would from a terminal, even when this test runs
        # where the interrupt is ignored (a background job)
        stdin = subprocess.PIPE if self.console else subprocess.DEVNULL
        self.process = subprocess.Popen([SERVER], cwd=self.folder, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        if wait_for:
            self.wait_for_line(wait_for, timeout)
        return self

    def command(self, line):
        """Types one line on the console; returns the index its answer's lines start from."""
        with self.lock:
            start = len(self.lines)
        self.process.stdin.write((line + "\n").encode("utf-8"))
        self.process.stdin.flush()
        return start

    def close_console(self):
        self.process.stdin.close()

    def _collect(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def log(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for_line(self, text, timeout=10, start=0):
        """Waits until a log line from index `start` on contains `text`; returns its index."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for i in range(start, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and self._reader_done()):
                    raise AssertionError(f"no log line with {text!r}; log:\n" + self.tail(40))
                self.lock.wait(min(left, 0.2))

    def _reader_done(self):
        return self.process.stdout.closed or self.reader is not None and not self.reader.is_alive()

    def tail(self, n):
        """The last n log lines, each cut to 200 characters."""
        return "\n".join(line[:200] for line in self.lines[-n:])

    def wait_for_count(self, text, n, timeout=10):
        """Waits until `n` log lines contain `text`."""
        index = -1
        for _ in range(n):
            index = self.wait_for_line(text, timeout, start=index + 1)
        return index

    def count(self, text):
        with self.lock:
            return sum(1 for line in self.lines if text in line)

    def wait_exit(self, timeout=20):
        status = self.process.wait(timeout)
        time.sleep(0.1)
        return status

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        if self.process:
            self.process.stdout.close()
            if self.process.stdin and not self.process.stdin.closed:
                self.process.stdin.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
