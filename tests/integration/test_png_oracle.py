"""PNG against an independent encoder and decoder: files written here with Python's zlib and
struct, in every colour type and bit depth the reader takes and with every filter type, must
load to the expected premultiplied pixels; damaged files must be refused with the reader's
messages; and files the writer makes must decode with zlib to the expected samples."""

import os
import random
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

FORMATS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4),
           (3, 8), (4, 8), (4, 16), (6, 8), (6, 16)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(kind, row, above, bpp):
    out = bytearray()
    for i, v in enumerate(row):
        left = row[i - bpp] if i >= bpp else 0
        corner = above[i - bpp] if i >= bpp else 0
        predictor = [0, left, above[i], (left + above[i]) // 2, paeth(left, above[i], corner)][kind]
        out.append((v - predictor) & 255)
    return bytes([kind]) + bytes(out)


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    bits = "".join(format(s, "0%db" % depth) for s in samples)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def make_png(width, height, colour, depth, rows, palette=None, extra=b"", interlace=0):
    bpp = max(1, CHANNELS[colour] * depth // 8)
    raw, above = b"", bytes(len(pack_row(rows[0], depth)))
    for y, samples in enumerate(rows):
        row = pack_row(samples, depth)
        raw += filtered(y % 5, row, above, bpp)
        above = row
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    if palette:
        png += chunk(b"PLTE", b"".join(struct.pack("BBB", *entry) for entry in palette))
    png += extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    return png


def premultiply(r, g, b, a):
    scale = lambda c: (c * a * 257 + 255) >> 16
    return a << 24 | scale(r) << 16 | scale(g) << 8 | scale(b)


def expected_pixel(colour, depth, samples, palette):
    high = (lambda s: s >> 8) if depth == 16 else (lambda s: s)
    if colour == 0:
        v = samples[0] * {1: 255, 2: 85, 4: 17}[depth] if depth < 8 else high(samples[0])
        return 0xFF000000 | v * 0x010101
    if colour == 3:
        r, g, b = palette[samples[0]]
        return 0xFF000000 | r << 16 | g << 8 | b
    if colour == 2:
        r, g, b = (high(s) for s in samples)
        return 0xFF000000 | r << 16 | g << 8 | b
    if colour == 4:
        g, a = (high(s) for s in samples)
        return premultiply(g, g, g, a)
    return premultiply(*(high(s) for s in samples))


def signed(v):
    return v - (1 << 32) if v >= 1 << 31 else v


def orl_bytes(data):
    return "[" + ", ".join(str(b) for b in data) + "]"


def run_script(body):
    """Runs a main() body importing image/image; returns its log lines."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "png_case.orl")
        with open(path, "w") as f:
            f.write('import "image/image";\n\nfunction main() {\n' + body + "}\n")
        status, _, err = harness.run([harness.build_path("oriel"), path], timeout=120)
        assert status == 0, err
        return err.rstrip("\n").split("\n")


def load_line(data):
    return ("    {\n        var (img, e) = image_load(%s);\n"
            "        if (e) { log(e[0]); } else { log(image_get_pixels(img)); }\n    }\n"
            % orl_bytes(data))


def decoding_cases():
    rng = random.Random(7)
    cases = []
    for colour, depth in FORMATS:
        width, height = 5, 6
        palette = None
        top = (1 << depth) - 1
        if colour == 3:
            palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                       for _ in range(top + 1)]
        rows = [[rng.randint(0, top) for _ in range(width * CHANNELS[colour])]
                for _ in range(height)]
        png = make_png(width, height, colour, depth, rows, palette)
        n = CHANNELS[colour]
        pixels = [signed(expected_pixel(colour, depth, row[x * n:(x + 1) * n], palette))
                  for row in rows for x in range(width)]
        cases.append(("type %d depth %d" % (colour, depth), png, str(pixels)))
    return cases


def damaged_cases():
    grey = make_png(2, 1, 0, 8, [[10, 20]])
    small_palette = [(1, 2, 3), (4, 5, 6), (7, 8, 9)]
    beyond = make_png(2, 1, 3, 8, [[0, 3]], small_palette)
    trns = chunk(b"tRNS", b"\x00\x80\xff")
    ihdr_end = 8 + 25
    bad_crc = bytearray(grey)
    bad_crc[ihdr_end - 1] ^= 1
    idat = zlib.compress(bytes([5, 10, 20]))  # filter type 5
    bad_filter = grey[:ihdr_end] + chunk(b"IDAT", idat) + chunk(b"IEND", b"")
    bad_adler = grey[:ihdr_end] + chunk(b"IDAT", zlib.compress(b"\x00\x0a\x14")[:-1] + b"\x00") \
        + chunk(b"IEND", b"")
    short_rows = grey[:ihdr_end] + chunk(b"IDAT", zlib.compress(b"\x00\x0a")) + chunk(b"IEND", b"")
    long_rows = grey[:ihdr_end] + chunk(b"IDAT", zlib.compress(b"\x00\x0a\x14\x00")) \
        + chunk(b"IEND", b"")
    plte_late = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 3, 0, 0, 0)) \
        + chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"PLTE", b"\x01\x02\x03") \
        + chunk(b"IEND", b"")
    unknown_critical = grey[:ihdr_end] + chunk(b"ABCD", b"") + grey[ihdr_end:]
    ancillary = grey[:ihdr_end] + chunk(b"teXt", b"k\x00v") + grey[ihdr_end:]
    wide = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 32769, 1, 8, 0, 0, 0, 0))
    return [
        ("one white pixel of depth 1", make_png(1, 1, 0, 1, [[1]]), "[-1]"),
        ("ancillary chunk skipped", ancillary, "[%d, %d]" % (signed(0xFF0A0A0A), signed(0xFF141414))),
        ("palette index beyond", beyond, "cannot read image"),
        ("tRNS ignored", make_png(2, 1, 3, 8, [[0, 2]], small_palette, trns),
         "[%d, %d]" % (signed(0xFF010203), signed(0xFF070809))),
        ("byte after IEND", grey + b"\x00", "cannot read image"),
        ("IEND missing", grey[:-12], "cannot read image"),
        ("bad CRC", bytes(bad_crc), "cannot read image"),
        ("interlaced", make_png(1, 1, 0, 8, [[1]], interlace=1), "cannot read image"),
        ("filter type 5", bad_filter, "cannot read image"),
        ("Adler-32 wrong", bad_adler, "cannot read image"),
        ("rows short", short_rows, "cannot read image"),
        ("rows long", long_rows, "cannot read image"),
        ("PLTE after IDAT", plte_late, "cannot read image"),
        ("unknown critical chunk", unknown_critical, "cannot read image"),
        ("bad signature", b"\x88" + grey[1:], "cannot read image"),
        ("depth 16 palette", make_png(1, 1, 0, 8, [[1]]).replace(b"\x08\x00\x00", b"\x10\x03\x00", 1),
         "cannot read image"),
        ("too wide", wide, "image dimensions are too big"),
        ("empty", b"", "cannot read image"),
    ]


def test_decoding():
    cases = decoding_cases() + damaged_cases()
    lines = run_script("".join(load_line(png) for _, png, _ in cases))
    failures = [f"{name}: expected {want}, got {got}"
                for (name, _, want), got in zip(cases, lines) if got != want]
    assert len(lines) == len(cases), lines
    assert not failures, "\n".join(failures)


def parse_png(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        length, = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body)
        chunks.append((kind, body))
        at += 12 + length
    return chunks


def unfilter(raw, width, height, channels):
    rows, above, at = [], bytes(width * channels), 0
    for _ in range(height):
        kind, row = raw[at], bytearray(raw[at + 1:at + 1 + width * channels])
        at += 1 + width * channels
        for i in range(len(row)):
            left = row[i - channels] if i >= channels else 0
            corner = above[i - channels] if i >= channels else 0
            row[i] = (row[i] + [0, left, above[i], (left + above[i]) // 2,
                                paeth(left, above[i], corner)][kind]) & 255
        rows.append(bytes(row))
        above = row
    return rows


def test_encoding():
    images = [
        ("opaque grey", [0xFF101010, 0xFF808080, 0xFFFFFFFF, 0xFF000000], 0, [[16, 128], [255, 0]]),
        ("grey with alpha", [0xFF101010, 0x80404040, 0xFFFFFFFF, 0x00000000], 4,
         [[16, 255, 127, 128], [255, 255, 0, 0]]),
        ("opaque colour", [0xFF102030, 0xFF000000, 0xFFFFFFFF, 0xFF010203], 2,
         [[16, 32, 48, 0, 0, 0], [255, 255, 255, 1, 2, 3]]),
        ("colour with alpha", [0x80402010, 0x00112233, 0xFF000000, 0xFFFFFFFF], 6,
         [[127, 63, 31, 128, 17, 34, 51, 0], [0, 0, 0, 255, 255, 255, 255, 255]]),
    ]
    body = ""
    for _, pixels, _, _ in images:
        body += ("    img = image_create(2, 2);\n    pixels = image_get_pixels(img);\n" +
                 "".join("    pixels[%d] = %d;\n" % (i, signed(p)) for i, p in enumerate(pixels)) +
                 "    log(image_to_png(img));\n")
    lines = run_script("    var img, pixels;\n" + body)
    for (name, _, colour, rows), line in zip(images, lines):
        data = bytes(int(v) for v in line.strip("[]").split(", "))
        chunks = parse_png(data)
        assert [k for k, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"], name
        assert chunks[0][1] == struct.pack(">IIBBBBB", 2, 2, 8, colour, 0, 0, 0), name
        assert chunks[1][1][:2] == b"\x78\x5e", name
        channels = CHANNELS[colour]
        assert unfilter(zlib.decompress(chunks[1][1]), 2, 2, channels) == [bytes(r) for r in rows], name


if __name__ == "__main__":
    test_decoding()
    test_encoding()
    print("png oracle: ok")
