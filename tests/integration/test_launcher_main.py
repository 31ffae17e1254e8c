"""The launcher as a process with a script archive: which main it calls and with what, the
exit status, and the reports of a failing start; then load_archive_script and the resource
natives through scripts packed behind it."""

import os
import shutil
import tempfile
import unittest

from archive_builder import (COMPRESSED, RESOURCE, SCRIPT, append_archive, pack_folder,
                             stored_compressed, with_main, write_program)
from harness import build_path, run


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)


class MainFunction(unittest.TestCase):
    """One program packed by orlpack behind build/launcher for the whole class; each test
    runs it with its own script named as the main script."""

    CASES = [
        # (main script, exit status, standard error); a first line defining PROGRAM, the
        # program's path, goes in front of each script. Run with arguments "a" and "é".
        ("function main() { return 7; }", 7, ""),
        ("function main() { log(1); }", 0, "1\n"),
        ("function main() { return -1; }", 255, ""),
        ("function main(args) { log(args); return 3; }", 3, '["a", "é"]\n'),
        ("function main() { log(0); }\nfunction main(args) { log(args); }", 0, '["a", "é"]\n'),
        ("function main(args) { log(1); }\n"
         "function main(name, args) { log(name == PROGRAM); log(args); }", 0,
         '1\n["a", "é"]\n'),
        ("function main(name, args) { log(args); }\nfunction main() { log(0); }", 0,
         '["a", "é"]\n'),
        ("function helper() { return 1; }", 1, "error: can't find main function\n"),
        ("function main(a, b, c) { return 0; }", 1, "error: can't find main function\n"),
        ("function main() {\n  return 0\n}", 1, "case9.orl(4): expected ';'\n"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.program = os.path.join(cls.folder, "program")
        scripts = {"case%d.orl" % i: 'const PROGRAM = "%s";\n%s' % (cls.program, source)
                   for i, (source, _, _) in enumerate(cls.CASES)}
        scripts["app/main.orl"] = ('function fail(x) { return 0, error({"bad ", x}); }\n'
                                   "function main() { fail(1); return 0; }\n")
        scripts["echo.orl"] = "function main(a) { log(a); }"
        with open(pack_folder(cls.folder, "case0", scripts), "rb") as f:
            cls.packed = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def run_main(self, main, arguments):
        """Runs the program with `main` as its main script; returns (status, stderr)."""
        write_program(self.program, with_main(self.packed, main))
        status, _, err = run([self.program] + arguments)
        return status, err

    def test_cases(self):
        for i, (source, status, err) in enumerate(self.CASES):
            with self.subTest(source=source):
                self.assertEqual(self.run_main("case%d" % i, ["a", "é"]), (status, err))

    def test_error_of_main_is_dumped(self):
        status, err = self.run_main("app/main", [])
        self.assertEqual(status, 1)
        self.assertEqual(err, '[\n  "bad 1",\n  [\n    "fail#1 (app/main.orl:1)",\n'
                              '    "main#0 (app/main.orl:2)"\n  ]\n]\n')

    def test_arguments_are_read_as_utf8(self):
        self.assertEqual(self.run_main("echo", [b"\xff", b"x\xc3", "\u4e2d"]),
                         (0, '["\ufffd", "x\ufffd", "\u4e2d"]\n'))

    def test_main_script_missing(self):
        self.assertEqual(self.run_main("blobverse/server/main", []),
                         (1, "script blobverse/server/main not found\n"))


def module(text):
    return text.encode()


class ArchiveContents(Folder):
    """Archives built byte by byte: entry order, flags and damage chosen by the test."""

    def run_archive(self, entries, main="main"):
        with open(build_path("launcher"), "rb") as f:
            image = f.read()
        program = write_program(os.path.join(self.folder, "program"),
                                append_archive(image, main, entries))
        status, _, err = run([program])
        return status, err

    def test_resources_and_scripts_of_one_name_stay_apart(self):
        main = module('import "data";\n'
                      'function main() { log(origin()); log(get_resource_string("data.orl")); '
                      'log(get_resource_string("shared.orl")); }')
        entries = [
            ("data.orl", b"resource bytes", RESOURCE),
            ("data.orl", module('function origin() { return "script"; }'), SCRIPT),
            ("shared.orl", b"resource shared", RESOURCE),
            ("shared.orl", stored_compressed(module("function main() { log(0); }")), COMPRESSED),
            ("main.orl", stored_compressed(main), COMPRESSED),
        ]
        self.assertEqual(self.run_archive(entries),
                         (0, "script\nresource bytes\nresource shared\n"))

    def test_resource_natives(self):
        main = module(
            "function main() {\n"
            '  log(get_resource_list());\n'
            '  var s = get_resource_string("e.bin"); log([length(s), s[0], s[1]]);\n'
            '  var b = get_resource("e.bin"); log([length(b), b[0], b[1]]);\n'
            '  var c = get_resource("e.bin"); b[0] = 65; log([b[0], c[0]]);\n'
            '  log(length(get_resource("empty")));\n'
            '  var (r, e) = get_resource("nothing/here"); log(e[0]);\n'
            '  var (r2, e2) = get_resource_string("main.orl"); log(e2[0]);\n'
            '  var (r3, e3) = get_resource(5); log(e3[0]);\n'
            "}")
        entries = [
            ("z/last.txt", b"z", RESOURCE),
            ("main.orl", main, SCRIPT),
            ("e.bin", b"\xc3\xa9", RESOURCE),
            ("empty", b"", RESOURCE),
            ("a/first.txt", b"a", RESOURCE),
        ]
        self.assertEqual(self.run_archive(entries), (0, "\n".join([
            '["z/last.txt", "e.bin", "empty", "a/first.txt"]',
            "[2, 195, 169]",
            "[2, 195, 169]",
            "[65, 195]",
            "0",
            "resource nothing/here not found",
            "resource main.orl not found",
            "invalid array access",
        ]) + "\n"))

    def test_script_load_failures(self):
        damaged = b"\xff" + (100).to_bytes(4, "little") + (4).to_bytes(4, "little") + b"\x40abcd"
        cases = [
            # (entries, main name, exit status, standard error)
            ([("main.orl", damaged, COMPRESSED)], "main", 1, "script decompression error\n"),
            ([("main.orl", module('import "lib";\nfunction main() {}'), SCRIPT),
              ("lib.orl", damaged, COMPRESSED)], "main", 1,
             "main.orl(1): script decompression error\n"),
            ([("main.orl", module('\nimport "gone";\nfunction main() {}'), SCRIPT),
              ("gone.orl", b"resource", RESOURCE)], "main", 1,
             "main.orl(2): script gone not found\n"),
            ([("main.orl", b"function main() { return 4; }", RESOURCE)], "main", 1,
             "script main not found\n"),
            ([("x.orl", b"", SCRIPT)], "m" * 300, 1, "script " + "m" * 248 + "\n"),
        ]
        for entries, main, status, err in cases:
            with self.subTest(err=err):
                self.assertEqual(self.run_archive(entries, main), (status, err))


if __name__ == "__main__":
    unittest.main()
