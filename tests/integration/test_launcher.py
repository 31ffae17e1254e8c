"""The launcher as a process: what it reports when its archive is missing or damaged."""

import os
import shutil
import struct
import tempfile
import unittest

from harness import build_path, run

LAUNCHER = build_path("launcher")
MAGIC = struct.pack("<II", 0x093C1FBE, 0x8404665A)


class Launcher(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        with open(LAUNCHER, "rb") as f:
            self.image = f.read()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def run_with_tail(self, tail):
        """Runs a copy of the launcher with `tail` appended, returning (status, stderr)."""
        path = os.path.join(self.folder, "program")
        with open(path, "wb") as f:
            f.write(self.image + tail)
        os.chmod(path, 0o755)
        status, _, err = run([path])
        return status, err

    def directory_tail(self, directory):
        offset = len(self.image)
        return directory + MAGIC + struct.pack("<I", offset)

    def test_no_archive(self):
        status, _, err = run([LAUNCHER])
        self.assertEqual((status, err), (1, "error reading from executable (scripts not present)\n"))

    def test_wrong_magic(self):
        status, err = self.run_with_tail(struct.pack("<III", 0x093C1FBE, 0x8404665B, 0))
        self.assertEqual((status, err), (1, "error reading from executable (scripts not present)\n"))

    def test_directory_offset_past_trailer(self):
        status, err = self.run_with_tail(MAGIC + struct.pack("<I", len(self.image) + 100))
        self.assertEqual((status, err), (1, "error reading from executable\n"))

    def test_damaged_directories(self):
        entry = b"a.orl\0" + struct.pack("<IIB", 0, 0, 2)
        for directory in (b"main",                 # main name without terminator
                          b"main\0a.orl",          # entry name without terminator
                          b"main\0" + entry[:-1]): # entry's 9 bytes cut short
            with self.subTest(directory=directory):
                status, err = self.run_with_tail(self.directory_tail(directory))
                self.assertEqual(status, 1)
                self.assertEqual(err, "error reading from executable (script directory damaged)\n")

    def test_well_formed_archive_passes_start_up(self):
        status, err = self.run_with_tail(self.directory_tail(b"main\0"))
        self.assertNotIn("error reading from executable", err)


if __name__ == "__main__":
    unittest.main()
