"""The `oriel` runner's two lookup stages: a script is taken from the script root (the folder
of the main script) when a file of its name is there, and from the archive appended to the
runner otherwise. The runner under test is build/oriel with one more archive packed behind it."""

import os
import shutil
import tempfile
import unittest

from archive_builder import pack_folder
from harness import run

ARCHIVE = {
    "mod/a.orl": 'function a_origin() { return "archive a"; }',
    "mod/b.orl": 'function b_origin() { return "archive b"; }',
    "mod/c.orl": 'import "mod/b";\nfunction c_origin() { return {"archive c, ", b_origin()}; }',
    "bots/r.txt": "resource r",
}


class RunnerLookup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.oriel = pack_folder(cls.folder, "unused", ARCHIVE, base="oriel")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def run_root(self, files, args=(), relative=False):
        """Writes the script root and runs its main.orl; returns (status, stderr)."""
        root = tempfile.mkdtemp(dir=self.folder)
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        if relative:
            status, _, err = run([self.oriel, "main.orl", *args], cwd=root)
        else:
            status, _, err = run([self.oriel, os.path.join(root, "main.orl"), *args])
        return status, err

    def test_root_first_then_archive(self):
        files = {
            "main.orl": 'import "mod/a";\nimport "mod/c";\n'
                        "function main(name, args) { log(name); log(a_origin()); log(c_origin());"
                        ' log(get_resource_string("bots/r.txt")); log(args); return 5; }',
            "mod/a.orl": 'import "mod/b";\n'
                         'function a_origin() { return {"root a, ", b_origin()}; }',
        }
        self.assertEqual(self.run_root(files, ["x"], relative=True), (5, "\n".join([
            "main.orl", "root a, archive b", "archive c, archive b", "resource r", '["x"]', ""])))

    def test_archive_scripts_import_from_the_archive(self):
        # mod/b exists in the root too, but it is first needed by an archive script.
        files = {
            "main.orl": 'import "mod/c";\nfunction main() { log(c_origin()); }',
            "mod/b.orl": 'function b_origin() { return "root b"; }',
        }
        self.assertEqual(self.run_root(files), (0, "archive c, archive b\n"))

    def test_lookup_failures(self):
        cases = [
            ('import "../mod/a";\nfunction main() {}',
             "main.orl(1): invalid script file name ../mod/a given\n"),
            ('\nimport "mod/none";\nfunction main() {}', "main.orl(2): script mod/none not found\n"),
            ('import "lib/bad";\nfunction main() {}', "lib/bad.orl(2): expected ';'\n"),
            ("function main() {\n  return 1\n}", "main.orl(3): expected ';'\n"),
        ]
        for main, err in cases:
            with self.subTest(main=main):
                self.assertEqual(self.run_root({"main.orl": main,
                                                "lib/bad.orl": "var x;\nvar y var z;\n"}), (1, err))


if __name__ == "__main__":
    unittest.main()
