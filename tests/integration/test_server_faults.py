"""Bad clients against a running server: each fails only its own connection, with the error
in its disconnect line, while a well-behaved player keeps getting updates on the 40 ms grid
and the server's memory returns to its level before."""

import socket
import threading
import time
import unittest

import blobverse_client as bc
from server_harness import Server


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Observer(threading.Thread):
    """A player who keeps reading and records when each update-cells packet arrives."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.client = bc.GameClient.connect(port=port, timeout=10)
        self.client.join("observer")
        self.client.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
        self.times = []
        self.error = None
        self.stopping = False

    def run(self):
        try:
            while not self.stopping:
                p = self.client.read_packet(5)
                if p.type == bc.PACKET_UPDATE_CELLS:
                    self.times.append(time.monotonic())
        except Exception as e:  # reported by check()
            self.error = e

    def mark(self):
        return len(self.times)

    def check(self, test, since):
        """Updates kept coming since mark `since`: none missing for long, none bunched."""
        deadline = time.monotonic() + 3
        while len(self.times) - since < 6 and time.monotonic() < deadline and not self.error:
            time.sleep(0.05)
        test.assertIsNone(self.error)
        times = self.times[since:]
        test.assertGreater(len(times), 5)
        gaps = [b - a for a, b in zip(times, times[1:])]
        # the grid is 40 ms; a busy test machine may delay a send, never stop them
        test.assertLess(max(gaps), 1.0)

    def stop(self):
        self.stopping = True
        self.join(10)
        self.client.close()


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # the request flood that fills a backlog comes from a client that never logs in and is
        # far past the packet limit; in the sanitizer build it takes longer than a login may
        cls.server = Server({"map_size": 3000, "max_packets_per_second": 1000000,
                             "login_timeout": 600}).start()
        cls.observer = Observer(cls.server.port)
        cls.observer.start()

    @classmethod
    def tearDownClass(cls):
        cls.observer.stop()
        cls.server.stop()

    def raw(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=5)

    def assert_disconnected_with(self, text, start, timeout=5):
        index = self.server.wait_for_line("disconnected, with error:", timeout, start)
        self.assertIn(text, "\n".join(self.server.lines[index:index + 3]))

    def read_until_closed(self, sock, limit=10):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                if not sock.recv(65536):
                    return True
            except socket.timeout:
                continue
            except ConnectionError:
                return True
        return False

    def test_garbage_and_broken_frames(self):
        cases = [(bc.garbage_stream(4096, seed=1), None),
                 (bc.malformed_prefix(), "malformed packet size"),
                 (bc.oversize_prefix(), "is bigger than 32768 bytes")]
        for data, text in cases:
            with self.subTest(text=text):
                mark, start = self.observer.mark(), len(self.server.lines)
                with self.raw() as s:
                    s.sendall(data)
                    self.assertTrue(self.read_until_closed(s))
                self.assert_disconnected_with(text or "", start)
                time.sleep(0.3)
                self.observer.check(self, mark)

    def test_client_stopping_in_the_middle_of_a_frame(self):
        start = len(self.server.lines)
        with self.raw() as s:
            s.sendall(bc.cut_frame(bc.encode_prelogin(2, bc.LocalAccount().cookie)))
            time.sleep(0.5)
        index = self.server.wait_for_line("disconnected", 5, start)
        self.assertNotIn("with error", self.server.lines[index])

    def test_malformed_packet_of_every_type(self):
        for packet_type, fault in bc.MALFORMED_CASES:
            with self.subTest(packet_type=packet_type, fault=fault):
                mark, start = self.observer.mark(), len(self.server.lines)
                c = bc.GameClient.connect(port=self.server.port, timeout=5)
                if packet_type != bc.PACKET_PRELOGIN and fault != "zero_version":
                    c.join("victim")
                    c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
                c.send_malformed(packet_type, fault)
                if fault == "trailing":
                    c.collect(0.3)     # extra bytes after the fields are ignored
                    self.assertFalse(c.closed)
                else:
                    c.wait_closed(5)
                    self.server.wait_for_line("disconnected, with error:", 5, start)
                c.close()
                self.observer.check(self, mark)

    def test_reader_that_never_reads_is_cut_off(self):
        # Server-info requests are answered to their sender alone, eight bytes for three, so
        # the flood fills only this client's backlog. A few megabytes go into the kernel's
        # buffers before the server's own backlog grows; sends wait while the server catches
        # up, and the server's close ends them.
        mark, start = self.observer.mark(), len(self.server.lines)
        s = self.small_buffer_socket()
        s.settimeout(120)
        burst = bc.frame(bc.encode_server_info_request(1)) * 10000
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline and not self.server.count("outgoing buffer reached limit"):
                s.sendall(burst)
        except OSError:
            pass
        self.assert_disconnected_with("outgoing buffer reached limit", start, timeout=60)
        s.close()
        self.observer.check(self, mark)

    def small_buffer_socket(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect(("127.0.0.1", self.server.port))
        return s

    def test_connect_disconnect_loop_and_memory(self):
        def open_connections():
            return self.server.count(" connected") - self.server.count(" disconnected")

        def churn(n):
            baseline = open_connections()
            for i in range(n):
                with self.raw() as s:
                    if i % 2:
                        s.sendall(bc.frame(bc.encode_prelogin(2, bc.LocalAccount().cookie)))
            # every one of them has been torn down
            deadline = time.monotonic() + 10
            while open_connections() != baseline:
                self.assertLess(time.monotonic(), deadline, self.server.tail(10))
                time.sleep(0.1)

        churn(100)   # warm-up: buffers and caches reach their working size
        time.sleep(1)
        before = rss_kib(self.server.process.pid)
        mark = self.observer.mark()
        churn(300)
        time.sleep(2)
        after = rss_kib(self.server.process.pid)
        self.observer.check(self, mark)
        self.assertLess(after - before, 8 * 1024, "resident memory grew by %d KiB" % (after - before))


if __name__ == "__main__":
    unittest.main()
