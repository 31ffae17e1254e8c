"""Builds programs with a script archive for the launcher tests: through build/orlpack from a
folder of files, or byte by byte when a test needs an order, a flag or a damage that the
packer would never produce."""

import os
import struct
import subprocess

from harness import build_path

MAGIC = struct.pack("<II", 0x093C1FBE, 0x8404665A)
SCRIPT, RESOURCE, COMPRESSED = 0, 1, 2


def write_program(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)
    return path


def pack_folder(folder, main, files, base="launcher"):
    """Writes `files` ({archive path: text or bytes}) under folder/src and packs them behind
    build/<base> with orlpack; returns the program's path."""
    source = os.path.join(folder, "src")
    for name, content in files.items():
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
    os.makedirs(source, exist_ok=True)
    program = os.path.join(folder, "program")
    subprocess.run([build_path("orlpack"), "--launcher", build_path(base), "--main", main,
                    "--scripts", source, "-o", program], check=True)
    return program


def literal_block(data):
    """An LZ4 block of literals only: the simplest block any decoder must accept."""
    n = len(data)
    if n < 15:
        return bytes([n << 4]) + data
    rest, extra = n - 15, b""
    while rest >= 255:
        extra += b"\xff"
        rest -= 255
    return b"\xf0" + extra + bytes([rest]) + data


def stored_compressed(text):
    block = literal_block(text)
    return b"\xff" + struct.pack("<II", len(block), len(text)) + block


def append_archive(image, main, entries):
    """The image followed by the entries' data in the given order, the directory and the
    trailer. `entries` holds (name, stored bytes, flags)."""
    out = bytearray(image)
    directory = main.encode() + b"\0"
    for name, data, flags in entries:
        directory += name.encode() + b"\0" + struct.pack("<IIB", len(out), len(data), flags)
        out += data
    offset = len(out)
    return bytes(out + directory + MAGIC + struct.pack("<I", offset))


def with_main(program, main):
    """The packed program `program` (bytes) with its directory's main script name replaced."""
    offset = struct.unpack("<I", program[-4:])[0]
    directory = program[offset:-12]
    rest = directory[directory.index(b"\0"):]
    return program[:offset] + main.encode() + rest + program[-12:]
