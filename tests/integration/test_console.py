"""The full-screen console on a real pseudo-terminal: the exact bytes written for the cursor,
colours, cells, clearing and scrolling; keys, characters and a window resize arriving as
events; prompt() editing a line; and the terminal's modes given back after a normal end, a
script error, SIGTERM, SIGINT and SIGHUP."""

import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from harness import build_path

ORIEL = build_path("oriel")
WAIT = 30.0  # seconds for any one expected piece of output; sanitizer builds start slowly

ENTER_RAW = b"\x1b[?7l\x1b[6n"          # wrapping off, then where is the cursor?
RESTORE = b"\x1b[0m\x1b[?7h\x1b[?25h"   # default colours, wrapping on, cursor visible
CURSOR_ANSWER = b"\x1b[5;10R"          # row 5, column 10, counted from 1


def set_window(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def take_terminal():
    """In the child, after setsid: standard input becomes the controlling terminal, so the
    child's group is the one that gets SIGWINCH."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """A script run by oriel with a fresh pseudo-terminal as standard input and output."""

    def __init__(self, source, answer_cursor=True):
        self.folder = tempfile.TemporaryDirectory()
        path = os.path.join(self.folder.name, "main.orl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        self.master, self.slave = pty.openpty()
        set_window(self.slave, 80, 24)
        self.initial_modes = termios.tcgetattr(self.slave)
        self.answer_cursor = answer_cursor
        self.output = b""
        self.answered = 0
        self.proc = subprocess.Popen([ORIEL, path], stdin=self.slave, stdout=self.slave,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=take_terminal, cwd=self.folder.name)

    def _read(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            self.output += os.read(self.master, 65536)
            if self.answer_cursor and self.output.count(b"\x1b[6n") > self.answered:
                self.answered += 1
                os.write(self.master, CURSOR_ANSWER)

    def wait_for(self, marker, count=1):
        deadline = time.monotonic() + WAIT
        while self.output.count(marker) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {marker!r} in {self.output!r}")
            self._read(0.05)

    def send(self, data):
        os.write(self.master, data)

    def modes(self):
        return termios.tcgetattr(self.slave)

    def finish(self):
        """Waits for the end; returns (exit status, stderr text). The output keeps whatever
        the program wrote until it ended."""
        deadline = time.monotonic() + WAIT
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"still running after {self.output!r}")
            self._read(0.05)
        status = self.proc.returncode
        while select.select([self.master], [], [], 0.1)[0]:
            self._read(0)
        err = self.proc.stderr.read().decode("utf-8", "replace")
        return status, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)
        self.folder.cleanup()


def run_terminal(test, source, **options):
    terminal = Terminal(source, **options)
    test.addCleanup(terminal.close)
    return terminal


def active_part(output):
    """The bytes written between activation (after the cursor question) and restoration."""
    start = output.index(ENTER_RAW) + len(ENTER_RAW)
    return output[start:output.index(RESTORE, start)]


class Output(unittest.TestCase):
    # Each step's script and the exact bytes it writes. The cursor starts at column 9, row 4
    # (the answer to the cursor question); the window is 80 by 24.
    STEPS = [
        ("seen[] = console_get_cursor();", b""),
        ("console_set_cursor(3, 2);", b"\x1b[3;4H"),
        ("console_set_cursor(500, -4); seen[] = console_get_cursor();", b"\x1b[1;80H"),
        ("console_move_cursor(-10, 3); seen[] = console_get_cursor();", b"\x1b[4;70H"),
        ("console_set_cursor(0, 0); console_set_color(1, 14); console_put_text(\"hi\");",
         b"\x1b[1;1H\x1b[0;93;44mhi\x1b[1;3H"),
        ("console_set_color(15, 0); console_put_text(\"x\\u00e9\U0001F600\");",
         b"\x1b[0;30;107mx\xc3\xa9\xf0\x9f\x98\x80\x1b[1;6H"),
        ("console_set_color(4, 9); console_put_text(\"a\\tb\\nc\", 1, 3);",
         b"\x1b[0;94;41m?b?\x1b[1;9H"),
        ("console_put_text(\"\"); console_put_text(\"abc\", 3, 0);", b""),
        ("console_set_cursor(76, 5); console_reset_color(); console_put_text(\"abcdef\");"
         " seen[] = console_get_cursor();", b"\x1b[6;77H\x1b[0;37;40mabcd\x1b[6;80H"),
        ("print(\"hidden\"); log(\"hidden\"); progress(\"hidden\");", b""),
        ("console_set_color(2, 0); console_clear(); seen[] = console_get_cursor();",
         b"\x1b[2J\x1b[6;80H"),
        ("console_scroll(2); seen[] = console_get_cursor();",
         b"\x1b[0;30;42m\x1b[2S\x1b[4;80H"),
        ("console_scroll(-30); seen[] = console_get_cursor();", b"\x1b[24T\x1b[24;80H"),
        ("console_scroll(0);", b""),
        ("console_hide_cursor(); console_show_cursor();", b"\x1b[?25l\x1b[?25h"),
        ("var (r, e) = console_set_color(16, 0); seen[] = e[0];", b""),
        ("var (r2, e2) = console_set_color(0, -1); seen[] = e2[0];", b""),
    ]
    SEEN = ("[[9, 4], [79, 0], [69, 3], [79, 5], [79, 5], [79, 3], [79, 23],"
            ' "invalid color value", "invalid color value"]')

    def test_sequences_for_cursor_colours_and_cells(self):
        body = "\n    ".join(script for script, _ in self.STEPS)
        terminal = run_terminal(self, f"""
function main() {{
    var seen = [];
    var (r0, e0) = console_clear();
    print(e0[0]);
    print({{console_is_present(), " ", console_is_active()}});
    console_set_active(true);
    print(console_is_active());
    {body}
    console_set_active(false);
    print(console_is_active());
    print(seen);
    return 0;
}}
""")
        status, err = terminal.finish()
        self.assertEqual((status, err), (0, ""))
        expected = b"".join(written for _, written in self.STEPS)
        self.assertEqual(active_part(terminal.output), expected)
        text = terminal.output.replace(b"\r\n", b"\n")
        self.assertTrue(text.startswith(b"console is not active\n1 0\n"), text)
        self.assertTrue(text.endswith(RESTORE + b"0\n" + self.SEEN.encode() + b"\n"), text)
        self.assertEqual(terminal.modes(), terminal.initial_modes)


class Events(unittest.TestCase):
    def test_keys_characters_and_resize(self):
        terminal = run_terminal(self, """
import "util/string";

function main() {
    console_set_active(true);
    var width = console_get_width();
    var idle = console_get_event(25);
    var events = [];
    console_put_text("!");
    while (length(events) < 20) {
        var e = console_get_event(20000);
        if (!e) break;
        events[] = e;
        console_put_text(".");
        if (e == 0x10000000 + 'q') break;
    }
    console_set_active(false);
    print({idle, " ", width, " ", console_get_width()});
    for (var i = 0; i < length(events); i++) print(string_from_hex_int(events[i], 8));
    return 0;
}
""")
        terminal.wait_for(b"!")
        modes = terminal.modes()
        self.assertEqual(modes[3] & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
        self.assertEqual(modes[1] & termios.OPOST, 0)
        # Each input waits for the script's acknowledgement, so a resize cannot overtake it.
        inputs = [b"A", b"\x01", b"\x1b[A", b"\x1b[1;5D", b"\r", b"\xc3\xa9", b"\x1b",
                  "resize", b"\x03", b"q"]
        acknowledged = 0
        for data in inputs:
            if data == "resize":
                set_window(terminal.master, 100, 30)
            else:
                terminal.send(data)
            acknowledged += 1
            terminal.wait_for(b".", acknowledged)
        status, err = terminal.finish()
        self.assertEqual((status, err), (0, ""))
        lines = terminal.output.split(RESTORE, 1)[1].replace(b"\r\n", b"\n").decode()
        self.assertEqual(lines.lower().split("\n"), [
            "0 80 80",
            "10000041",                        # Shift+A types "A"
            "2100002e",                        # Ctrl+A
            "20000055",                        # Up
            "21000054",                        # Ctrl+Left
            "20000039",                        # Enter
            "100000e9",                        # e acute
            "20000001",                        # Escape, alone once nothing follows
            f"{0x30000000 + 100 * 0x4000 + 30:08x}",  # the window is now 100 by 30
            "2100003d",                        # Ctrl+C is a key, not a signal
            "10000071",
            ""])
        self.assertEqual(terminal.modes(), terminal.initial_modes)


class Prompt(unittest.TestCase):
    def test_line_editing(self):
        terminal = run_terminal(self, """
import "io/console";

function main() {
    var line = prompt("name? ");
    print({"[", line, "]"});
    var secret = prompt("pin? ", '*');
    print({"[", secret, "]"});
    var (r, e) = prompt("again? ");
    print(e[0]);
    return 0;
}
""")
        terminal.wait_for(b"name? ")
        # "xbc", Home, Delete, "a", End, "d", Left, Backspace, Enter: "abd".
        terminal.send(b"xbc\x1b[H\x1b[3~a\x1b[Fd\x1b[D\x7f\r")
        terminal.wait_for(b"pin? ")
        terminal.send(b"12\r")
        terminal.wait_for(b"again? ")
        terminal.send(b"zz\x03")
        status, err = terminal.finish()
        self.assertEqual((status, err), (0, ""))
        text = terminal.output.replace(b"\r\n", b"\n")
        self.assertIn(b"\n[abd]\n", text)
        self.assertIn(b"**", text)
        self.assertNotIn(b"12", text.split(b"pin? ", 1)[1].split(b"[12]")[0])
        self.assertIn(b"\n[12]\n", text)
        self.assertTrue(text.endswith(b"prompt cancelled\n"), text)
        self.assertEqual(terminal.modes(), terminal.initial_modes)


class Restoration(unittest.TestCase):
    # How the script ends while the console is active; the terminal must get its modes back
    # in every case. The signal cases wait in console_get_event when the signal comes.
    ENDINGS = [
        ("normal end", "return 0;", None, 0, ""),
        ("script error", "return 0, error(\"boom\");", None, 1, "boom"),
        ("SIGTERM", "console_get_event(20000); return 0;", signal.SIGTERM, -signal.SIGTERM, ""),
        ("SIGINT", "console_get_event(20000); return 0;", signal.SIGINT, -signal.SIGINT, ""),
        ("SIGHUP", "console_get_event(20000); return 0;", signal.SIGHUP, -signal.SIGHUP, ""),
    ]

    def test_modes_restored_on_every_ending(self):
        for what, ending, sent, expected_status, expected_error in self.ENDINGS:
            with self.subTest(what):
                terminal = run_terminal(self, f"""
function main() {{
    console_set_active(true);
    console_hide_cursor();
    console_put_text("!");
    {ending}
}}
""", answer_cursor=False)
                terminal.wait_for(b"!")
                if sent:
                    modes = terminal.modes()
                    self.assertEqual(modes[3] & (termios.ICANON | termios.ECHO), 0)
                    terminal.proc.send_signal(sent)
                status, err = terminal.finish()
                self.assertEqual(status, expected_status)
                self.assertIn(expected_error, err)
                # No answer to the cursor question: the cursor is assumed at the start of
                # the bottom row.
                self.assertIn(b"\x1b[?25l\x1b[0;37;40m!\x1b[24;2H" + RESTORE, terminal.output)
                self.assertEqual(terminal.modes(), terminal.initial_modes)


if __name__ == "__main__":
    unittest.main()
