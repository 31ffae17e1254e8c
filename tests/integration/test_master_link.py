"""The game server's link to a master server, against a stand-in master written here
(master_wire.FakeMaster): the account's creation, log-in, validation and re-registration with
account.dat (owner-only, older layouts upgraded, the old file kept as account.dat.old1), a
player joining with a cookie the master vouches for, a tag that does not verify in each of
the four authenticated answers, a moderation action with an over-long reason, and a master
that accepts a request and never answers."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import blobverse_client as bc
import master_wire as mw
from harness import build_path
from server_harness import Server

ORIEL = build_path("oriel")


def start(master, files=None, **config):
    settings = master.settings()
    settings.update(config)
    server = Server(settings)
    for name, data in (files or {}).items():
        with open(os.path.join(server.folder, name), "wb") as f:
            f.write(data)
    return server.start()


def read_file(server, name):
    with open(os.path.join(server.folder, name), "rb") as f:
        return f.read()


def mode(server, name):
    return stat.S_IMODE(os.stat(os.path.join(server.folder, name)).st_mode)


class AccountFile(unittest.TestCase):
    def setUp(self):
        self.master = mw.FakeMaster()

    def tearDown(self):
        self.master.stop()

    def test_first_start_creates_writes_and_logs_in_then_a_player_joins(self):
        player_secret = os.urandom(32)
        self.master.cookies[b"c" * 32] = (b"alice", 4, 0, player_secret)
        with start(self.master) as server:
            server.wait_for_line("[master] account logged in", 60)
            account = self.master.accounts[b"server-1"]
            self.assertEqual(read_file(server, "account.dat"),
                             mw.account_file(b"server-1", account.secret, 6, 3))
            self.assertEqual(mode(server, "account.dat"), 0o600)
            self.assertFalse(os.path.exists(os.path.join(server.folder, "account.dat.tmp")))
            with bc.GameClient.connect(port=server.port, timeout=10) as c:
                c.handshake(cookie=b"c" * 32, key=player_secret)
                c.login("alice")
                c.wait_for(lambda p: p.type == bc.PACKET_ADD_CELL and p.own, 5)
            server.wait_for_line("account_id=alice features=4 permissions=0")
            with bc.GameClient.connect(port=server.port, timeout=10) as c:
                c.prelogin(cookie=b"x" * 32, key=b"k" * 32)
                c.wait_closed(5)
            server.wait_for_line("[master] error when obtaining client info")
            server.wait_for_line("invalid cookie")

    def test_layouts_and_refusals(self):
        known = self.master.add_account(b"old-server")
        cases = [
            # the oldest layout: [id, secret, features]; rewritten after the log-in
            ("oldest", mw.serialize([b"old-server", known.secret, 4]), "account logged in"),
            ("four fields", mw.serialize([1, b"old-server", known.secret, 4]), "account logged in"),
        ]
        for name, data, line in cases:
            with self.subTest(name), start(self.master, {"account.dat": data}) as server:
                server.wait_for_line(line, 60)
                self.assertEqual(read_file(server, "account.dat"),
                                 mw.account_file(b"old-server", known.secret, 6, 3))
                self.assertEqual(self.master.created, 0)

    def test_refused_login_registers_a_new_account_and_keeps_the_old_file(self):
        stale = mw.account_file(b"forgotten", os.urandom(32), 0, 0)
        with start(self.master, {"account.dat": stale}) as server:
            first = server.wait_for_line("[master] registering new account", 60)
            server.wait_for_line("[master] account logged in", 60, start=first)
            self.assertEqual(read_file(server, "account.dat.old1"), stale)
            account = self.master.accounts[b"server-1"]
            self.assertEqual(read_file(server, "account.dat"),
                             mw.account_file(b"server-1", account.secret, 6, 3))
            self.assertEqual(self.master.events(mw.MSG_VALIDATE_ACCOUNT), ["valid 0"])

    def test_refused_login_of_a_valid_account(self):
        known = self.master.add_account(b"flaky")
        self.master.refuse_logins.add(b"flaky")
        data = mw.account_file(b"flaky", known.secret, 0, 0)
        with start(self.master, {"account.dat": data}) as server:
            server.wait_for_line("can't login (validation is ok, shouldn't happen)", 60)
            self.assertEqual(read_file(server, "account.dat"), data)
            self.assertEqual(self.master.created, 0)


class ManInTheMiddle(unittest.TestCase):
    """A tag that does not verify fails that request with the man-in-the-middle message;
    the server goes on serving."""

    def test_each_authenticated_answer(self):
        cases = [
            (mw.MSG_CREATE_ACCOUNT, None),
            (mw.MSG_LOGIN_ACCOUNT, "known"),
            (mw.MSG_VALIDATE_ACCOUNT, "unknown"),
            (mw.MSG_GET_CLIENT_INFO, "known"),
        ]
        for command, account_file in cases:
            master = mw.FakeMaster()
            master.corrupt.add(command)
            cookie, secret = b"p" * 32, os.urandom(32)
            master.cookies[cookie] = (b"bob", 4, 0, secret)
            files = {}
            if account_file == "known":
                known = master.add_account(b"srv")
                files["account.dat"] = mw.account_file(b"srv", known.secret, 0, 0)
            elif account_file == "unknown":
                files["account.dat"] = mw.account_file(b"lost", os.urandom(32), 0, 0)
            try:
                with self.subTest(command=command), start(master, files) as server:
                    if command == mw.MSG_GET_CLIENT_INFO:
                        server.wait_for_line("[master] account logged in", 60)
                        with bc.GameClient.connect(port=server.port, timeout=10) as c:
                            c.prelogin(cookie=cookie, key=secret)
                            c.wait_closed(5)
                        server.wait_for_line("[master] error when obtaining client info")
                    server.wait_for_line(mw.MITM, 60)
                    self.assertEqual(server.count("account logged in"), 0
                                     if command != mw.MSG_GET_CLIENT_INFO else 1)
                    # still serving: a server-info request is answered
                    with bc.GameClient.connect(port=server.port, timeout=10) as c:
                        c.send_payload(bc.encode_server_info_request())
                        c.wait_for_type(bc.PACKET_SERVER_INFO_RESPONSE, 5)
            finally:
                master.stop()


class Moderation(unittest.TestCase):
    def test_reason_of_5000_bytes_arrives_cut_to_4096(self):
        master = mw.FakeMaster()
        known = master.add_account(b"srv")
        folder = tempfile.mkdtemp(prefix="blobverse-master-link-")
        try:
            with open(os.path.join(folder, "server.json"), "w") as f:
                json.dump(master.settings(), f)
            script = os.path.join(folder, "send.orl")
            with open(script, "w") as f:
                f.write(MODERATION_SCRIPT % ", ".join(str(b) for b in known.secret))
            done = subprocess.run([ORIEL, script], cwd=folder, capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
            self.assertEqual(len(master.received), 1)
            action = master.received[0]
            self.assertEqual(action["moderator"], b"mod-1")
            self.assertEqual(action["reported"], b"pest")
            self.assertEqual(action["nick"], "é".encode() * 127 + b"\xc3")
            self.assertEqual(action["ban"], 1)
            self.assertEqual(action["reason"], b"r" * 4096)
            self.assertEqual(action["cookie"], bytes([1, 2, 3]))
        finally:
            master.stop()
            shutil.rmtree(folder, ignore_errors=True)


MODERATION_SCRIPT = """
import "blobverse/master";

function main() {
    master_read_settings();
    var a = account_create(string_to_utf8("srv"), [%s]);
    var reason = {""}, nick = {""};
    for (var i = 0; i < 5000; i++) reason[] = 'r';
    for (var i = 0; i < 200; i++) nick[] = 0xE9;
    master_server_moderation_action(a, "mod-1", "pest", nick, true, reason, [1, 2, 3]);
    return 0;
}
"""


class SilentMaster(unittest.TestCase):
    def test_a_master_that_never_answers_stalls_only_humans(self):
        master = mw.FakeMaster()
        master.silent.add(mw.MSG_GET_CLIENT_INFO)
        try:
            with start(master, bots=2, bot_spawn_interval=1000, debug_tick_stats=True,
                       master_timeout=6000) as server:
                server.wait_for_line("[master] account logged in", 60)
                with bc.GameClient.connect(port=server.port, timeout=10) as human:
                    human.prelogin(cookie=b"h" * 32, key=b"k" * 32)
                    with self.assertRaises(bc.Timeout):
                        human.wait_for_type(bc.PACKET_ERROR, 3)
                    # after the time limit the request fails and the human is let go
                    human.wait_closed(8)
                server.wait_for_line("master server did not answer in time")
                index = server.wait_for_line("tick stats:", 30)
                line = server.lines[index]
                ticks = int(re.search(r"ticks=(\d+)", line).group(1))
                clients = int(re.search(r"clients=(\d+)", line).group(1))
                # a tick loop waiting on the master would lose the 150 slots of its 6 s
                # stall, leaving at most 100 of the period's 250; a slow build drops some
                self.assertGreaterEqual(ticks, 150, line)
                self.assertGreaterEqual(clients, 2, line)
        finally:
            master.stop()


if __name__ == "__main__":
    unittest.main()
