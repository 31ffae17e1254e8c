"""An asynchronous echo server written in Oriel (io/tcp) serves real sockets: it reports its
port, echoes what two clients send at the same time (bursts above the 1024-byte limit of one
operation arrive whole and in order), closes each connection at end of stream, and ends after
serving both. A client that vanishes without reading must not kill the server (SIGPIPE)."""

import os
import select
import socket
import subprocess
import sys
import tempfile
import unittest

from harness import build_path

SERVER = r"""
import "io/async";
import "io/tcp";

const CLIENTS = 3;

function on_accept(state, conn) {
    async_tcp_server_accept(state[0], on_accept#2, state);
    read_more([state, conn, array_create(1024)]);
}

function read_more(c) { async_stream_read(c[1], c[2], 0, 1024, on_read#2, c); }

function on_read(c, count) {
    if (count <= 0) {
        async_stream_close(c[1]);
        c[0][1]++;
        if (c[0][1] == CLIENTS) async_quit({"served ", c[0][1]});
        return;
    }
    async_stream_write(c[1], c[2], 0, count, on_written#2, [c, count, 0]);
}

// A write may move fewer bytes than asked; the rest goes out before the next read.
function on_written(w, sent) {
    var c = w[0];
    if (sent <= 0) {
        async_stream_close(c[1]);
        c[0][1]++;
        if (c[0][1] == CLIENTS) async_quit({"served ", c[0][1]});
        return;
    }
    w[2] += sent;
    if (w[2] < w[1]) {
        async_stream_write(c[1], c[2], w[2], w[1] - w[2], on_written#2, w);
        return;
    }
    read_more(c);
}

function main() {
    for (var port = 24100; port < 25000; port++) {
        var (server, e) = async_tcp_server_create_local(port);
        if (e) continue;
        log({"listening ", port});
        var state = [server, 0];
        async_tcp_server_accept(server, on_accept#2, state);
        log(async_process());
        async_tcp_server_close(server);
        return 0;
    }
    return 1;
}
"""


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class AsyncTcpServer(unittest.TestCase):
    def test_echo_server_serves_concurrent_clients(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "echo_server.orl")
            with open(path, "w") as f:
                f.write(SERVER)
            server = subprocess.Popen([build_path("oriel"), path], stderr=subprocess.PIPE)
            try:
                self.exercise(server)
                status = server.wait(timeout=60)
                rest = server.stderr.read().decode()
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                server.stderr.close()
            self.assertEqual(rest, "served 3\n")
            self.assertEqual(status, 0)

    def exercise(self, server):
        ready, _, _ = select.select([server.stderr], [], [], 60)
        self.assertTrue(ready, "server did not report its port")
        line = server.stderr.readline().decode()
        self.assertTrue(line.startswith("listening "), line)
        port = int(line.split()[1])

        first = socket.create_connection(("127.0.0.1", port), timeout=30)
        second = socket.create_connection(("127.0.0.1", port), timeout=30)
        burst = bytes((i * 31 + 7) % 256 for i in range(5000))
        first.sendall(burst)
        second.sendall(b"hello")
        self.assertEqual(receive_exactly(second, 5), b"hello")
        self.assertEqual(receive_exactly(first, len(burst)), burst)

        # A client that sends and leaves at once: the echo meets a reset connection.
        gone = socket.create_connection(("127.0.0.1", port), timeout=30)
        gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        gone.sendall(b"x" * 4000)
        gone.close()

        for sock in (first, second):
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(sock.recv(16), b"")  # the server closed its side
            sock.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
