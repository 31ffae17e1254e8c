"""The game protocol's hashing and cipher against an independent Python model: SHA-256 and
HMAC-SHA-256 from hashlib/hmac over random inputs, the directional keys of a connection, and
a run of encrypted blocks whose keystream is rebuilt from its definition (block n is
SHA-256(key, four zero bytes, n big-endian); each block draws a 32-byte MAC key, then the
ciphertext's bytes), plus the variable-length size prefix."""

import hashlib
import hmac
import os
import random
import tempfile
import unittest

from harness import build_path, run

ORIEL = build_path("oriel")

SCRIPT = r"""
import "blobverse/util/crypto";
import "io/stream";
import "util/string";

function hex(bytes) {
    var digits = "0123456789abcdef", text = {""};
    for (var i = 0; i < length(bytes); i++) {
        text[] = digits[(bytes[i] >> 4) & 15];
        text[] = digits[bytes[i] & 15];
    }
    return text;
}

function unhex(text) {
    var bytes = array_create(length(text) / 2);
    for (var i = 0; i < length(bytes); i++) bytes[i] = string_parse_hex_int(array_extract(text, i * 2, 2));
    return bytes;
}

function main() {
    var cases = CASES;
    for (var i = 0; i < length(cases); i += 2) {
        var key = unhex(cases[i]), message = unhex(cases[i + 1]);
        log({hex(sha256(message)), " ", hex(hmac_sha256(key, message))});
    }
    var cipher_key = unhex(CIPHER_KEY);
    var c = sha256_cipher_create(sha256(array_append_all(string_to_utf8("server"), cipher_key)));
    var out = array_stream_create();
    for (var i = 0; i < length(cases); i += 2) sha256_cipher_encrypt(c, out, unhex(cases[i + 1]), -1);
    log(hex(array_stream_get_output(out)));
    var prefixes = array_create(0);
    var sizes = SIZES;
    for (var i = 0; i < length(sizes); i++) varint_append(prefixes, sizes[i]);
    log(hex(prefixes));
    return 0;
}

function array_append_all(a, b) {
    array_append(a, b);
    return a;
}
"""


def keystream(key):
    n = 0
    while True:
        yield from hashlib.sha256(key + bytes(4) + n.to_bytes(4, "big")).digest()
        n += 1


def take(stream, count):
    return bytes(next(stream) for _ in range(count))


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def encrypted_blocks(key, messages):
    stream = keystream(key)
    out = bytearray()
    for message in messages:
        mac_key = take(stream, 32)
        cipher_text = bytes(a ^ b for a, b in zip(message, take(stream, len(message))))
        out += varint(len(cipher_text)) + cipher_text
        out += hmac.new(mac_key, cipher_text, hashlib.sha256).digest()
    return bytes(out)


class ProtocolCryptoOracle(unittest.TestCase):
    def test_against_python(self):
        rng = random.Random(20261215)
        lengths = [0, 1, 31, 32, 33, 55, 56, 63, 64, 65, 127, 128, 200, 300]
        pairs = []
        for n in lengths:
            key = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 16, 32, 64, 65, 100])))
            pairs.append((key, bytes(rng.getrandbits(8) for _ in range(n))))
        cipher_key = bytes(rng.getrandbits(8) for _ in range(20))
        sizes = [0, 1, 127, 128, 300, 16383, 16384, 2**21 - 1, 2**21, 2**28, 2**31 - 1]
        rows = ",\n".join('"%s", "%s"' % (k.hex(), m.hex()) for k, m in pairs)
        script = (SCRIPT.replace("CASES", "[\n" + rows + "\n]")
                  .replace("CIPHER_KEY", '"%s"' % cipher_key.hex())
                  .replace("SIZES", "[" + ", ".join(map(str, sizes)) + "]"))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "crypto_cases.orl")
            with open(path, "w") as f:
                f.write(script)
            status, _, err = run([ORIEL, path], timeout=300)
        self.assertEqual(status, 0, err[-2000:])
        lines = err.split("\n")
        for index, (key, message) in enumerate(pairs):
            want = "%s %s" % (hashlib.sha256(message).hexdigest(),
                              hmac.new(key, message, hashlib.sha256).hexdigest())
            self.assertEqual(lines[index], want, "case %d: key %s" % (index, key.hex()))
        server_key = hashlib.sha256(b"server" + cipher_key).digest()
        blocks = encrypted_blocks(server_key, [m for _, m in pairs])
        self.assertEqual(lines[len(pairs)], blocks.hex())
        self.assertEqual(lines[len(pairs) + 1], b"".join(varint(s) for s in sizes).hex())


if __name__ == "__main__":
    unittest.main()
