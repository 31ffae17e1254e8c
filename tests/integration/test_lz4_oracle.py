"""Our LZ4 block codec against an independent one (Debian's python3-lz4): blocks we make
must decode there, and blocks it makes must decode here."""

import random
import unittest

import lz4.block

from harness import build_path, run

TOOL = build_path("tests", "lz4_tool")


def samples():
    rng = random.Random(7)
    text = b"function main(args) {\n    var x = array_create(10);\n    return x;\n}\n"
    return {
        "empty": b"",
        "one byte": b"x",
        "twelve bytes": b"abcdefghijkl",
        "incompressible": bytes(rng.getrandbits(8) for _ in range(50000)),
        "repetitive": b"ab" * 40000,
        "zeros": bytes(200000),
        "text": text * 3000,
        "mixed": b"".join(rng.choice([text, b"\x00\xff" * rng.randint(1, 300), bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 40)))]) for _ in range(400)),
    }


class Lz4Oracle(unittest.TestCase):
    def test_our_blocks_decode_with_independent_decoder(self):
        for name, data in samples().items():
            with self.subTest(name):
                status, block, _ = run([TOOL, "compress"], data)
                self.assertEqual(status, 0)
                self.assertEqual(lz4.block.decompress(block, uncompressed_size=len(data)), data)
                if name in ("repetitive", "zeros", "text"):
                    self.assertLess(len(block), len(data) // 4)

    def test_independent_blocks_decode_with_our_decoder(self):
        for name, data in samples().items():
            for mode in ("default", "fast", "high_compression"):
                with self.subTest(name=name, mode=mode):
                    block = lz4.block.compress(data, mode=mode, store_size=False)
                    status, out, _ = run([TOOL, "decompress", str(len(data))], block)
                    self.assertEqual(status, 0)
                    self.assertEqual(out, data)

    def test_wrong_declared_size_is_refused(self):
        data = b"hello world " * 100
        block = lz4.block.compress(data, store_size=False)
        for size in (len(data) - 1, len(data) + 1):
            status, _, _ = run([TOOL, "decompress", str(size)], block)
            self.assertEqual(status, 3, size)


if __name__ == "__main__":
    unittest.main()
