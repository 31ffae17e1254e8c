"""Scripts packed with orlpack --packed-lines lose their line structure in the archive and
get their lines back from __orllines when they load, so errors report the original lines."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR, build_path, run

# A main script whose run-time error stands on line 40 and a module with a compile error
# on line 12 that main imports only when asked to.
MAIN = 'use "__orllines";\n// packed\n' + "\n" * 36 + "function main(args) {\n" \
       "    return [][length(args)];\n}\n"
BROKEN = 'use "__orllines";\n' + "\n" * 10 + "function f() {\n  return 1 +;\n}\n"


def pack(folder, orllines, main):
    """Packs __orllines and app/main behind build/launcher with --packed-lines."""
    source = os.path.join(folder, "src")
    os.makedirs(os.path.join(source, "app"), exist_ok=True)
    for name, text in (("__orllines.orl", orllines), ("app/main.orl", main)):
        with open(os.path.join(source, name), "w") as f:
            f.write(text)
    program = os.path.join(folder, "program")
    subprocess.run([build_path("orlpack"), "--launcher", build_path("launcher"), "--main",
                    "app/main", "--scripts", source, "-o", program, "--packed-lines"], check=True)
    return program


class PackedLines(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        with open(os.path.join(SOURCE_DIR, "scripts", "__orllines.orl")) as f:
            self.orllines = f.read()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_run_time_error_reports_its_original_line(self):
        status, _, err = run([pack(self.folder, self.orllines, MAIN)])
        self.assertEqual(status, 1)
        self.assertIn("main#1 (app/main.orl:40)", err)

    def test_without_the_restore_everything_is_on_line_one(self):
        noop = "function process_tokens(fname, tokens, src) { array_set_length(tokens, length(tokens) - 4); }"
        status, _, err = run([pack(self.folder, noop, MAIN)])
        self.assertEqual(status, 1)
        self.assertIn("main#1 (app/main.orl:1)", err)

    def test_compile_error_reports_its_original_line(self):
        status, _, err = run([pack(self.folder, self.orllines, BROKEN)])
        self.assertEqual((status, err), (1, "app/main.orl(13): expected value\n"))


if __name__ == "__main__":
    unittest.main()
