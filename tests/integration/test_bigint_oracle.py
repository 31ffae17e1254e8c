"""util/bigint against Python's integers: random operands of many sizes and both signs go
through every arithmetic, conversion and comparison function, once with the bigint_mul#3 and
bigint_divrem#4 natives and once with the module's script code alone."""

import os
import random
import tempfile
import unittest

from harness import build_path, run

ORIEL = build_path("oriel")

SCRIPT = r"""
import "util/bigint";

function s(v) { return bigint_to_string(v); }

function line(c) {
    var a = bigint_from_string(c[0]), b = bigint_from_hex_string(c[1]);
    var out = { s(bigint_add(a, b)), " ", s(bigint_sub(a, b)), " ", s(bigint_mul(a, b)), " ",
                bigint_cmp(a, b), " ", bigint_cmp_int(a, c[2]), " ", bigint_get_bit_size(a), " ",
                s(bigint_shl(a, c[2] & 127)), " ", s(bigint_shr(a, c[2] & 127)), " ",
                bigint_to_hex_string(a), " ",
                s(bigint_from_bytes_LE(bigint_to_bytes_LE(bigint_abs(a)))), " ",
                s(bigint_from_bytes_BE(bigint_to_bytes_BE(bigint_abs(b)))) };
    if (!bigint_is_zero(b)) {
        var qr = bigint_divrem(a, b);
        out = { out, " ", s(qr[0]), " ", s(qr[1]), " ", s(bigint_div(a, b)), " ", s(bigint_rem(a, b)) };
    }
    if (bigint_cmp_gt_int(b, 0)) out = { out, " ", s(bigint_mod(a, b)) };
    if (length(c) > 3) {
        var m = bigint_from_string(c[4]);
        out = { out, " ", s(bigint_modpow(bigint_abs(a), bigint_from_string(c[3]), m)) };
        var (inv, err) = bigint_modinverse(a, m);
        out = { out, " ", err ? err[0] : s(inv) };
    }
    return out;
}

function main() {
    bigint_use_natives(NATIVES);
    var cases = CASES;
    for (var i = 0; i < length(cases); i++) log(line(cases[i]));
    return 0;
}
"""


def random_int(rng, bits):
    if bits == 0:
        return 0
    value = rng.getrandbits(bits) | (1 << (bits - 1))
    if rng.random() < 0.3:  # runs of all-one or all-zero words stress the carries
        value = (1 << bits) - 1 if rng.random() < 0.5 else 1 << (bits - 1)
    return -value if rng.random() < 0.5 else value


def to_hex(v):
    return ("-0x%x" if v < 0 else "0x%x") % abs(v)


def expected(a, b, k, e=None, m=None):
    shift = k & 127
    parts = [a + b, a - b, a * b, (a > b) - (a < b), (a > k) - (a < k), abs(a).bit_length(),
             a << shift, a >> shift, format(a, "x"), abs(a), abs(b)]
    if b:
        q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
        parts += [q, a - q * b, q, a - q * b]
    if b > 0:
        parts.append(a % b)
    if m is not None:
        parts.append(pow(abs(a), e, m))
        try:
            parts.append(pow(a, -1, m))
        except ValueError:
            parts.append("not invertible")
    return " ".join(str(p) for p in parts)


def cases(seed, sizes, count):
    rng = random.Random(seed)
    special = [0, 1, -1, 2**31, -(2**31), 2**32 - 1, 2**32, -(2**32), 2**64 - 1, 2**95]
    out = []
    for i in range(count):
        a = rng.choice(special) if i % 7 == 0 else random_int(rng, rng.choice(sizes))
        b = rng.choice(special) if i % 5 == 0 else random_int(rng, rng.choice(sizes))
        k = rng.randint(-2**31, 2**31 - 1) if i % 3 else rng.randint(-3, 3)
        item = [a, b, k]
        if i % 2 == 0:
            item += [abs(random_int(rng, rng.choice(sizes[:6]))),
                     abs(random_int(rng, rng.choice(sizes))) + 2]
        out.append(item)
    return out


def script_for(items, natives):
    rows = []
    for item in items:
        fields = ['"%d"' % item[0], '"%s"' % to_hex(item[1]), str(item[2])]
        if len(item) > 3:
            fields += ['"%d"' % item[3], '"%d"' % item[4]]
        rows.append("[" + ", ".join(fields) + "]")
    return SCRIPT.replace("NATIVES", "true" if natives else "false").replace(
        "CASES", "[\n" + ",\n".join(rows) + "\n]")


class BigintOracle(unittest.TestCase):
    def check(self, items, natives):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bigint_cases.orl")
            with open(path, "w") as f:
                f.write(script_for(items, natives))
            status, _, err = run([ORIEL, path], timeout=600)
        self.assertEqual(status, 0, err[-2000:])
        lines = err.split("\n")
        for index, item in enumerate(items):
            self.assertEqual(lines[index], expected(*item), "case %d: %r" % (index, item))

    def test_with_natives(self):
        self.check(cases(11, [0, 1, 31, 32, 33, 63, 64, 65, 100, 500, 1024, 2048], 300), True)

    def test_script_code_alone(self):
        self.check(cases(12, [0, 1, 31, 32, 33, 63, 64, 65, 100, 200], 120), False)


if __name__ == "__main__":
    unittest.main()
