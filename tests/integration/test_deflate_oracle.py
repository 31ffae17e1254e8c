"""Our DEFLATE, zlib and gzip codecs against an independent one (Python's zlib and gzip):
what we make must inflate there, and what it makes (stored, fixed and dynamic blocks, every
level) must inflate here, through the one-shot functions and the streaming ones with tiny
input and output ranges."""

import gzip
import random
import unittest
import zlib

from harness import build_path, run

TOOL = build_path("tests", "deflate_tool")


def samples():
    rng = random.Random(11)
    text = b"function main(args) {\n    var x = array_create(10);\n    return x;\n}\n"
    noise = bytes(rng.getrandbits(8) for _ in range(40000))
    # A random stretch repeated at exactly the largest distance the format allows.
    far = bytes(rng.getrandbits(8) for _ in range(32768))
    return {
        "empty": b"",
        "one byte": b"x",
        "three bytes": b"abc",
        "incompressible": noise,
        "repetitive": b"ab" * 40000,
        "zeros": bytes(200000),
        "text": text * 3000,
        "distance 32768": far + far[:5000],
        "distance 32769 cannot match": far + b"?" + far[:3000],
        "mixed": b"".join(rng.choice([text, noise[:rng.randint(1, 500)], b"\x00\xff" * rng.randint(1, 300)]) for _ in range(300)),
    }


def raw_inflate(data):
    stream = zlib.decompressobj(-15)
    out = stream.decompress(data)
    assert stream.eof, "raw stream did not end"
    return out


def raw_deflate(data, level, strategy):
    stream = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return stream.compress(data) + stream.flush()


def tool(*args, data):
    status, out, _ = run([TOOL, *map(str, args)], data)
    return status, out


class OursInflateElsewhere(unittest.TestCase):
    def test_one_shot_formats(self):
        for name, data in samples().items():
            with self.subTest(name):
                status, raw = tool("raw", "compress", data=data)
                self.assertEqual(status, 0)
                self.assertEqual(raw_inflate(raw), data)
                status, wrapped = tool("zlib", "compress", data=data)
                self.assertEqual(status, 0)
                self.assertEqual(wrapped[:2], b"\x78\x5e")
                self.assertEqual(zlib.decompress(wrapped), data)
                status, member = tool("gzip", "compress", data=data)
                self.assertEqual(status, 0)
                self.assertEqual(member[:10], bytes.fromhex("1f8b0800000000000003"))
                self.assertEqual(gzip.decompress(member), data)
                if name in ("repetitive", "zeros", "text"):
                    self.assertLess(len(raw), len(data) // 10)

    def test_streams_in_small_steps_with_and_without_flushes(self):
        for name, data in samples().items():
            for chunk, flush in ((1, 0), (7, 1000), (300, 0), (5000, 777)):
                if chunk == 1 and len(data) > 50000:
                    continue
                with self.subTest(name=name, chunk=chunk, flush=flush):
                    status, raw = tool("raw", "stream-compress", chunk, flush, data=data)
                    self.assertEqual(status, 0)
                    self.assertEqual(raw_inflate(raw), data)
                    if not flush:
                        # Without flushes the stream is the one-shot result.
                        self.assertEqual(raw, tool("raw", "compress", data=data)[1])
                    elif len(data) > flush:
                        self.assertIn(b"\x00\x00\xff\xff", raw)
                    status, member = tool("gzip", "stream-compress", chunk, flush, data=data)
                    self.assertEqual(status, 0)
                    self.assertEqual(gzip.decompress(member), data)


class TheirsInflateHere(unittest.TestCase):
    def test_every_level_and_strategy(self):
        # Level 0 gives stored blocks, Z_FIXED predefined codes, the rest dynamic codes.
        strategies = (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE)
        for name, data in samples().items():
            for level in (0, 1, 6, 9):
                for strategy in strategies:
                    with self.subTest(name=name, level=level, strategy=strategy):
                        status, out = tool("raw", "decompress", data=raw_deflate(data, level, strategy))
                        self.assertEqual(status, 0)
                        self.assertEqual(out, data)

    def test_wrapped_formats_and_streams(self):
        for name, data in samples().items():
            with self.subTest(name):
                self.assertEqual(tool("zlib", "decompress", data=zlib.compress(data, 9)), (0, data))
                member = gzip.compress(data)
                self.assertEqual(tool("gzip", "decompress", data=member), (0, data))
                for chunk in (1, 13, 4096):
                    if chunk == 1 and len(data) > 50000:
                        continue
                    self.assertEqual(tool("gzip", "stream-decompress", chunk, data=member), (0, data))
                    raw = raw_deflate(data, 6, zlib.Z_DEFAULT_STRATEGY)
                    self.assertEqual(tool("raw", "stream-decompress", chunk, data=raw), (0, data))

    def test_gzip_header_fields_are_skipped(self):
        data = b"named member " * 50
        body = raw_deflate(data, 6, zlib.Z_DEFAULT_STRATEGY)
        # Flags: header CRC, extra field, name and comment, in the order they follow.
        header = bytes.fromhex("1f8b08") + bytes([0x1E]) + bytes(6)
        fields = b"\x03\x00abc" + b"name.txt\x00" + b"a comment\x00" + b"\x12\x34"
        trailer = zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little")
        member = header + fields + body + trailer
        self.assertEqual(gzip.decompress(member), data)
        self.assertEqual(tool("gzip", "decompress", data=member), (0, data))
        for chunk in (1, 5):
            self.assertEqual(tool("gzip", "stream-decompress", chunk, data=member), (0, data))

    def test_damaged_input_is_refused(self):
        data = samples()["text"]
        member = bytearray(gzip.compress(data))
        cases = {
            "truncated body": bytes(member[:len(member) // 2]),
            "flipped crc": bytes(member[:-8]) + bytes([member[-8] ^ 1]) + bytes(member[-7:]),
            "wrong length": bytes(member[:-4]) + (len(data) + 1).to_bytes(4, "little"),
            "bad magic": b"\x1f\x8c" + bytes(member[2:]),
        }
        for name, bad in cases.items():
            with self.subTest(name):
                self.assertEqual(tool("gzip", "decompress", data=bad)[0], 3)
                self.assertEqual(tool("gzip", "stream-decompress", 64, data=bad)[0], 3)
        wrapped = bytearray(zlib.compress(data))
        wrapped[-1] ^= 0x40
        self.assertEqual(tool("zlib", "decompress", data=bytes(wrapped))[0], 3)


if __name__ == "__main__":
    unittest.main()
