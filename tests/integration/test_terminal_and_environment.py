"""Terminal output and the environment as seen from outside the runner: print goes to
standard output and log to standard error, a progress line is erased before the next line
and at exit, control characters are masked, and process_get_current_environment reads a
crafted environment."""

import os
import subprocess
import tempfile
import unittest

from harness import build_path

ORIEL = build_path("oriel")


def run_script(source, env=None):
    """Runs a one-file script; returns (exit status, stdout bytes, stderr text)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "main.orl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        done = subprocess.run([ORIEL, path], capture_output=True, env=env, timeout=60, cwd=folder)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


class TerminalOutput(unittest.TestCase):
    def test_streams_progress_and_masking(self):
        status, out, err = run_script("""
function main() {
    print("one");
    progress("wait\\ta");
    print("two\\u0007");
    log("to stderr");
    progress("p\\nq");
    progress("r");
    return 0;
}
""")
        self.assertEqual(status, 0)
        # The progress line still showing at the end is erased as the program exits.
        self.assertEqual(out, b"one\n\rwait\ta\r    \t \rtwo?\n\rp?q\r   \r\rr\r \r")
        self.assertEqual(err, "to stderr\n")

    def test_prompt_needs_the_console_module(self):
        status, _, err = run_script("""
function main() {
    var (r, e) = prompt("name? ");
    log(e[0]);
    return 0;
}
""")
        self.assertEqual(status, 0)
        self.assertEqual(err, "script io/console must be imported\n")


class Environment(unittest.TestCase):
    def test_crafted_environment(self):
        env = {"ORIEL_A": "a=b", "ORIEL_EMPTY": "", "PATH": os.environ.get("PATH", "/usr/bin")}
        status, _, err = run_script("""
function main() {
    var env = process_get_current_environment();
    log(env{"ORIEL_A"});
    log(hash_contains(env, "ORIEL_EMPTY"));
    log(length(env{"ORIEL_EMPTY"}));
    log(length(hash_keys(env)));
    return 0;
}
""", env=env)
        self.assertEqual(status, 0)
        self.assertEqual(err.split("\n")[:4], ["a=b", "1", "0", "3"])


if __name__ == "__main__":
    unittest.main()
