"""The picture library blobverse64.so: its C functions called directly (dimensions of PNG files
made here and of a JPEG written by save_jpg itself, decoding, the pixel layout, and every
truncated or corrupted file refused), then the script module blobverse/util/native that binds
it from the working folder, run by build/oriel."""

import ctypes
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from harness import build_path, run

LIBRARY = build_path("blobverse64.so")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, color_type=6, bit_depth=8, interlace=0, pixel=None, extra=b""):
    """A PNG whose every pixel is `pixel` (raw sample bytes of one pixel), zeros by default."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    row_bytes = (width * channels * bit_depth + 7) // 8
    if interlace:   # Adam7: seven reduced pictures, zeros only
        rows = b""
        for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
                               (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
            w, h = (width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy
            if w > 0 and h > 0:
                rows += (b"\0" + bytes((w * channels * bit_depth + 7) // 8)) * h
    elif pixel is None:
        rows = b"".join(b"\0" + bytes(row_bytes) for _ in range(height))
    else:
        rows = b"".join(b"\0" + pixel * width for _ in range(height))
    head = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, interlace))
    palette = chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0])) if color_type == 3 else b""
    return (b"\x89PNG\r\n\x1a\n" + head + palette + extra + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


class Library:
    def __init__(self):
        lib = ctypes.CDLL(LIBRARY)
        self.lib = lib
        int_p = ctypes.POINTER(ctypes.c_int)
        lib.get_image_info.argtypes = [ctypes.c_char_p, ctypes.c_int, int_p, int_p]
        lib.get_image_info.restype = ctypes.c_int
        lib.load_image.argtypes = [ctypes.c_char_p, ctypes.c_int, int_p, int_p]
        lib.load_image.restype = ctypes.c_void_p
        lib.convert_image.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_uint32), ctypes.c_int]
        lib.convert_image.restype = None
        lib.free_image.argtypes = [ctypes.c_void_p]
        lib.free_image.restype = None
        lib.save_jpg.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                 ctypes.POINTER(ctypes.c_uint32), ctypes.c_int, int_p]
        lib.save_jpg.restype = ctypes.c_void_p

    def info(self, data):
        w, h = ctypes.c_int(-1), ctypes.c_int(-1)
        ok = self.lib.get_image_info(data, len(data), ctypes.byref(w), ctypes.byref(h))
        return (w.value, h.value) if ok else None

    def load(self, data, stride=None, fill=0xDEADBEEF):
        """The decoded pixels as rows of 32-bit values, or None."""
        w, h = ctypes.c_int(), ctypes.c_int()
        picture = self.lib.load_image(data, len(data), ctypes.byref(w), ctypes.byref(h))
        if not picture:
            return None
        stride = stride or w.value
        pixels = (ctypes.c_uint32 * (stride * h.value))(*([fill] * (stride * h.value)))
        self.lib.convert_image(picture, w.value, h.value, pixels, stride)
        self.lib.free_image(picture)
        return [list(pixels[y * stride:(y + 1) * stride]) for y in range(h.value)]

    def jpg(self, width, height, colour, quality=90, stride=None):
        stride = stride or width
        pixels = (ctypes.c_uint32 * (stride * height))(*([colour] * (stride * height)))
        n = ctypes.c_int()
        out = self.lib.save_jpg(width, height, stride, pixels, quality, ctypes.byref(n))
        if not out:
            return None
        data = ctypes.string_at(out, n.value)
        self.lib.free_image(out)
        return data


class PictureLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = Library()

    def test_png_dimensions_of_every_kind(self):
        cases = [
            (png(3, 5), (3, 5)),
            (png(1, 1, color_type=0, bit_depth=1), (1, 1)),
            (png(9, 2, color_type=3, bit_depth=4), (9, 2)),
            (png(4, 4, color_type=2, bit_depth=16), (4, 4)),
            (png(7, 6, color_type=4, interlace=1), (7, 6)),
            (png(1024, 1, extra=chunk(b"tEXt", b"Comment\0hello")), (1024, 1)),
        ]
        for data, size in cases:
            with self.subTest(size=size):
                self.assertEqual(self.lib.info(data), size)
                rows = self.lib.load(data)
                self.assertEqual((len(rows[0]), len(rows)), size)

    def test_png_structure_faults(self):
        bad_type = png(2, 2)[:8] + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 5, 0, 0, 0))
        cases = {
            "empty": b"",
            "signature only": png(2, 2)[:8],
            "no IEND": png(2, 2)[:-12],
            "zero width": png(0, 2),
            "colour type 5": bad_type + chunk(b"IDAT", zlib.compress(b"\0" * 10)) + chunk(b"IEND", b""),
            "palette missing": png(2, 2, color_type=3).replace(chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0])), b""),
            "no IDAT": png(2, 2)[:33] + chunk(b"IEND", b""),
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertIsNone(self.lib.info(data))
                self.assertIsNone(self.lib.load(data))

    def test_every_truncation_and_every_flipped_byte_is_refused(self):
        data = png(3, 2, pixel=b"\x10\x20\x30\x40")
        for n in range(len(data)):
            self.assertIsNone(self.lib.info(data[:n]), n)
            self.assertIsNone(self.lib.load(data[:n]), n)
        for i in range(len(data)):
            broken = bytearray(data)
            broken[i] ^= 0x5A
            self.assertIsNone(self.lib.info(bytes(broken)), i)
            self.assertIsNone(self.lib.load(bytes(broken)), i)

    def test_huge_declared_dimensions(self):
        # headers that claim more rows than their data could ever expand to
        for w, h in [(100000, 100000), (20000, 20), (5000, 5000), (0x7FFFFFFF, 1), (0x80000000, 1)]:
            head = chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            data = b"\x89PNG\r\n\x1a\n" + head + chunk(b"IDAT", zlib.compress(b"\0" * 100)) + chunk(b"IEND", b"")
            with self.subTest(size=(w, h)):
                self.assertIsNone(self.lib.info(data))
                self.assertIsNone(self.lib.load(data))
        jpeg = self.lib.jpg(8, 8, 0xFF000000)
        frame = jpeg.index(b"\xff\xc0")
        huge = jpeg[:frame + 5] + struct.pack(">HH", 60000, 60000) + jpeg[frame + 9:]
        self.assertIsNone(self.lib.info(huge))
        self.assertIsNone(self.lib.load(huge))
        # honest headers of pictures too big to decode: the size is known, no pixels are made
        for w, h in [(16385, 1), (4097, 4097)]:
            data = png(w, h, color_type=0, bit_depth=1)
            with self.subTest(size=(w, h)):
                self.assertEqual(self.lib.info(data), (w, h))
                self.assertIsNone(self.lib.load(data))

    def test_pixels_are_premultiplied_argb_with_the_stride(self):
        rows = self.lib.load(png(2, 1, pixel=b"\xff\x00\x00\x80"), stride=3)
        self.assertEqual(rows, [[0x80800000, 0x80800000, 0xDEADBEEF]])
        rows = self.lib.load(png(1, 2, color_type=3, bit_depth=8, pixel=b"\x01"))
        self.assertEqual(rows, [[0xFF00FF00], [0xFF00FF00]])
        rows = self.lib.load(png(1, 1, color_type=0, bit_depth=16, pixel=b"\xff\xff"))
        self.assertEqual(rows, [[0xFFFFFFFF]])

    def test_jpeg_written_and_read_back(self):
        data = self.lib.jpg(7, 3, 0xFF3366CC, stride=9)
        self.assertEqual(data[:2], b"\xff\xd8")
        self.assertEqual(self.lib.info(data), (7, 3))
        rows = self.lib.load(data)
        self.assertEqual((len(rows[0]), len(rows)), (7, 3))
        for value in (v for row in rows for v in row):
            got = [(value >> s) & 255 for s in (24, 16, 8, 0)]
            for a, b in zip(got, [0xFF, 0x33, 0x66, 0xCC]):
                self.assertLessEqual(abs(a - b), 6)
        # half-transparent pixels keep their colour: premultiplied values are taken back
        grey = self.lib.load(self.lib.jpg(8, 8, 0x80404040))
        self.assertLessEqual(abs(((grey[0][0] >> 16) & 255) - 0x80), 3)
        for n in range(2, len(data) - 1, 7):
            self.assertIsNone(self.lib.info(data[:n]), n)
            self.assertIsNone(self.lib.load(data[:n]), n)
        lossless = data.replace(b"\xff\xc0", b"\xff\xc3", 1)
        self.assertIsNone(self.lib.info(lossless))
        self.assertIsNone(self.lib.load(lossless))

    def test_save_jpg_refuses_bad_arguments(self):
        for args in [(0, 1, 1), (1, 0, 1), (2, 1, 1), (65501, 1, 65501)]:
            w, h, stride = args
            pixels = (ctypes.c_uint32 * 4)()
            n = ctypes.c_int(-1)
            with self.subTest(args=args):
                self.assertIsNone(self.lib.lib.save_jpg(w, h, stride, pixels, 90, ctypes.byref(n)))
        self.assertIsNotNone(self.lib.jpg(2, 2, 0xFF000000, quality=0))
        self.assertIsNotNone(self.lib.jpg(2, 2, 0xFF000000, quality=1000))


SCRIPT = r'''
import "blobverse/util/native";
import "image/image";
import "io/file";

function main() {
    var small = file_read_whole("small.png"), wide = file_read_whole("wide.png");
    log([check_image_dimensions(small, 1024, 1024), check_image_dimensions(wide, 1024, 1024),
         check_image_dimensions(wide, 1025, 10), check_image_dimensions(wide, 1025, 9)]);
    var junk = array_create_shared(20, 1);
    log([check_image_dimensions(junk, 1024, 1024), check_image_dimensions(array_create_shared(0, 1), 9, 9)]);
    var img = load_image(small);
    log([image_get_width(img), image_get_height(img), image_get_pixels(img)[0], image_get_pixels(img)[2]]);
    var (bad, e) = load_image(junk);
    log(e[0]);
    var jpg = image_to_jpg(img, 80);
    log([jpg[0], jpg[1], is_shared(jpg), check_image_dimensions(jpg, 3, 2), check_image_dimensions(jpg, 2, 2)]);
    var again = load_image(jpg);
    log([image_get_width(again), image_get_height(again)]);
}
'''

NO_LIBRARY = r'''
import "blobverse/util/native";

function main() {
    var (ok, e) = check_image_dimensions(array_create_shared(4, 1), 9, 9);
    log(e[0]);
}
'''


class ScriptModule(unittest.TestCase):
    def test_binding_from_the_working_folder(self):
        folder = tempfile.mkdtemp(prefix="blobverse-pictures-")
        try:
            shutil.copy(LIBRARY, folder)
            with open(os.path.join(folder, "small.png"), "wb") as f:
                f.write(png(3, 2, pixel=b"\x00\x00\xff\xff"))
            with open(os.path.join(folder, "wide.png"), "wb") as f:
                f.write(png(1025, 10))
            with open(os.path.join(folder, "pictures.orl"), "w") as f:
                f.write(SCRIPT)
            status, out, err = run([build_path("oriel"), "pictures.orl"], cwd=folder, timeout=60)
            self.assertEqual(status, 0, err)
            self.assertEqual(err.splitlines(), [
                "[1, 0, 1, 0]",
                "[0, 0]",
                "[3, 2, -16776961, -16776961]",
                "error when loading image",
                "[255, 216, 1, 1, 0]",
                "[3, 2]",
            ])
            os.remove(os.path.join(folder, "blobverse64.so"))
            with open(os.path.join(folder, "missing.orl"), "w") as f:
                f.write(NO_LIBRARY)
            status, out, err = run([build_path("oriel"), "missing.orl"], cwd=folder, timeout=60)
            self.assertEqual(err.splitlines(), ["library ./blobverse64.so not found"])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
