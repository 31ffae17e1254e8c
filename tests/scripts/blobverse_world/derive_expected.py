"""Independent float32 model of the world rules, used to derive the numbers that the
blobverse_world script tests expect. Every operation rounds to single precision the way the
engine's float instructions do. Run it to print each test's expected values:

    python3 tests/scripts/blobverse_world/derive_expected.py
"""

import math
import struct


def f(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def show(x):
    """The engine's text form of a float: %.9g, with .0 when it looks like an integer."""
    text = "%.9g" % x
    text = text.replace("e+", "e")
    if "." not in text and "e" not in text and "n" not in text:
        text += ".0"
    return text


def mul(*xs):
    r = f(xs[0])
    for x in xs[1:]:
        r = f(r * f(x))
    return r


def div(a, b):
    return f(f(a) / f(b))


def add(a, b):
    return f(f(a) + f(b))


def sub(a, b):
    return f(f(a) - f(b))


def sqrt(a):
    return f(math.sqrt(f(a)))


def mass_to_size(m):
    return sqrt(mul(m, 100.0))


def size_to_mass(s):
    return div(mul(s, s), 100.0)


EAT_MULT = f(0.877058019)


def speed(size, boost):
    return add(mul(3.52, f(math.pow(f(size), f(-0.4396754))), 25.0), boost)


def update_player(cx, cy, size, tx, ty, boost=0.0, ttm=0):
    """One PlayerCell.update without pellets: move, decay, boost and merge countdown."""
    sp = speed(size, boost)
    dx, dy = sub(tx, cx), sub(ty, cy)
    if add(abs(dx), abs(dy)) > f(0.001) and size > 0:
        length = sqrt(add(mul(dx, dx), mul(dy, dy)))
        step = div(mul(sp, min(length, size)), size)
        cx = add(cx, mul(div(dx, length), step))
        cy = add(cy, mul(div(dy, length), step))
    size = mass_to_size(max(f(10.0), mul(size_to_mass(size), 0.99995)))
    boost = mul(boost, 0.9) if boost > f(0.01) else 0.0
    return cx, cy, size, boost, max(ttm - 1, 0)


def merge_ticks(size):
    seconds = max(30.0, math.floor(mul(size, 0.2)))
    return int(math.floor(f(seconds * 25.0) + 0.5))


def movement():
    s10 = mass_to_size(10.0)
    print("movement: mass 10 speed", show(speed(s10, 0.0)))
    print("  far target", [show(v) for v in update_player(0.0, 0.0, s10, 500.0, 0.0)[:3]])
    print("  near target", [show(v) for v in update_player(0.0, 0.0, s10, 10.0, 0.0)[:3]])
    s100 = mass_to_size(100.0)
    r = update_player(10.0, 20.0, s100, 310.0, 420.0, 80.0, 3)
    print("  diagonal boosted", [show(v) for v in r[:4]], r[4])
    r = update_player(0.0, 0.0, s100, 0.0005, 0.0004)
    print("  within 0.001", [show(v) for v in r[:3]])
    # Ten ticks of a boosted mass-100 cell chasing a far target.
    cx, cy, size, boost, ttm = 0.0, 0.0, s100, 80.0, 5
    for _ in range(10):
        cx, cy, size, boost, ttm = update_player(cx, cy, size, 900.0, -900.0, boost, ttm)
    print("  ten ticks", [show(v) for v in (cx, cy, size, boost)], ttm)


def decay():
    size = mass_to_size(1000.0)
    for _ in range(100):
        size = mass_to_size(max(f(10.0), mul(size_to_mass(size), 0.99995)))
    print("decay: mass 1000 after 100 ticks", show(size_to_mass(size)), show(size))


def merge():
    for m in (10.0, 36.0, 500.0, 1000.0, 5000.0):
        s = mass_to_size(m)
        print("merge ticks for mass", m, "size", show(s), merge_ticks(s))


def split():
    s = sqrt(mul(div(36.0, 2.0), 100.0))
    print("split 36:", show(sub(s, 0.0001)), show(add(s, 0.0001)),
          show(size_to_mass(sub(s, 0.0001))), show(size_to_mass(add(s, 0.0001))))


def eject():
    s = mass_to_size(100.0)
    # Cell at (0, 0) with target (300, 400): direction (0.6, 0.8).
    dx, dy = div(300.0, 500.0), div(400.0, 500.0)
    print("eject: at", show(add(0.0, mul(dx, s))), show(add(0.0, mul(dy, s))),
          "remaining size", show(mass_to_size(sub(size_to_mass(s), 18.0))),
          "ejected size", show(mass_to_size(13.0)))
    # The ejected mass then glides: one step of boost 80, boost 72 after.
    x, y, b = add(0.0, mul(dx, s)), add(0.0, mul(dy, s)), 80.0
    total = 0
    while b >= f(0.01):
        x, y = add(x, mul(dx, b)), add(y, mul(dy, b))
        b = mul(b, 0.9)
        total += 1
    print("  glide ends at", show(x), show(y), "after", total, "ticks")


def push():
    # Two same-owner cells (mass 100, size 100) at (0, 0) and (50, 0), both with merge timers.
    r1 = r2 = mass_to_size(100.0)
    length = sqrt(add(mul(50.0, 50.0), 0.0))
    dx = div(50.0, length)
    overlap = sub(add(r1, r2), length)
    back = div(mul(overlap, r2), add(r1, r2))
    forth = div(mul(overlap, r1), add(r1, r2))
    print("push:", show(sub(0.0, mul(dx, back))), show(add(50.0, mul(dx, forth))))


def clip():
    half = f(1000.0)
    s = mass_to_size(100.0)
    r = mul(s, EAT_MULT)
    print("clip: limit", show(sub(half, r)))
    # A virus moved to x = 990 is mirrored at the limit.
    lim = sub(half, r)
    print("  mirrored", show(sub(add(lim, lim), 990.0)))


def view_rect():
    # One cell of mass 10 at (100, 50): radii 31.6 <= 64, so 1920 x 1080.
    s = mass_to_size(10.0)
    basis = f(math.pow(min(div(64.0, s), 1.0), 0.4))
    hw, hh = mul(div(1920.0, basis), 0.5), mul(div(1080.0, basis), 0.5)
    print("view: small", show(sub(100.0, hw)), show(add(100.0, hw)), show(sub(50.0, hh)), show(add(50.0, hh)))
    # Two cells of mass 2000 (radii 447.2 each) at (0, 0) and (1000, 0).
    s = mass_to_size(2000.0)
    total = add(s, s)
    basis = f(math.pow(min(div(64.0, total), 1.0), 0.4))
    hw, hh = mul(div(1920.0, basis), 0.5), mul(div(1080.0, basis), 0.5)
    x = div(add(0.0, 1000.0), 2.0)
    print("  large", show(sub(x, hw)), show(add(x, hw)), show(sub(0.0, hh)), show(add(0.0, hh)))

def eating():
    def grown(a, b):
        return size_to_mass(mass_to_size(add(size_to_mass(mass_to_size(a)), size_to_mass(mass_to_size(b)))))
    print("eating: 131 eats 100 ->", show(grown(131.0, 100.0)))
    print("  merge 60 + 50 ->", show(grown(60.0, 50.0)))
    print("  16.9 eats 13 ->", show(grown(16.9, 13.0)))
    r1, r2 = mass_to_size(131.0), mass_to_size(100.0)
    print("  overlap limit", show(sub(r1, div(r2, 3.0))))
    # Same-owner push of mass 60 at 0 and mass 50 at 10 (on the x axis).
    r1, r2 = mass_to_size(60.0), mass_to_size(50.0)
    length = f(10.0)
    overlap = sub(add(r1, r2), length)
    back = div(mul(overlap, r2), add(r1, r2))
    forth = div(mul(overlap, r1), add(r1, r2))
    print("  push 60/50:", show(sub(0.0, mul(1.0, back))), show(add(10.0, mul(1.0, forth))))
    # Two ejected masses at 0 and 20.
    r = mass_to_size(13.0)
    overlap = sub(add(r, r), 20.0)
    back = div(mul(overlap, r), add(r, r))
    print("  push ejected:", show(sub(0.0, back)), show(add(20.0, back)))


def lcg(lo, hi):
    """The generator of blobverse/util/random: yields the floats of random_next_float."""
    state = (lo ^ 0x4C957F2D) | ((hi ^ 0x5851F42D) << 32)
    while True:
        state = (state * 0x5851F42D4C957F2D + 0x14057B7EF767814F) % (1 << 64)
        yield div(f((state >> 32) >> 9), 8388607.0)


def pop():
    """A lone player cell of mass 200 at (0, 0) eats a virus; offsets from seed (5, 6)."""
    rnd = lcg(5, 6)
    pieces = [[0.0, 0.0, mass_to_size(200.0)]]
    n = 1
    while n < 16:
        piece = next((p for p in pieces if size_to_mass(p[2]) > f(35.28)), None)
        if piece is None:
            break
        size = sqrt(mul(div(size_to_mass(piece[2]), 2.0), 100.0))
        ox = mul(sub(mul(2.0, next(rnd)), 1.0), 0.01)
        oy = mul(sub(mul(2.0, next(rnd)), 1.0), 0.01)
        pieces.append([add(0.0, ox), add(0.0, oy), size])
        piece[2] = size
        n += 1
    print("pop:", len(pieces), "cells")
    for p in pieces:
        print("  ", show(p[0]), show(p[1]), show(size_to_mass(p[2])), merge_ticks(p[2]))


def virus_feed():
    size = mass_to_size(100.0)
    masses = []
    for _ in range(8):
        m = add(size_to_mass(size), size_to_mass(mass_to_size(13.0)))
        size = mass_to_size(m)
        masses.append(show(size_to_mass(size)))
    print("virus feed masses:", masses)


def split_sizes(masses):
    """player_split over cells of the given masses: their sizes afterwards, in list order."""
    sizes = [mass_to_size(m) for m in masses]
    candidates = list(range(len(sizes)))
    n = len(sizes)
    while n < 16 and candidates:
        best = candidates[0]
        for c in candidates[1:]:
            if sizes[c] > sizes[best]:
                best = c
        if size_to_mass(sizes[best]) < 36.0:
            break
        s = sqrt(mul(div(size_to_mass(sizes[best]), 2.0), 100.0))
        sizes.append(sub(s, 0.0001))
        sizes[best] = add(s, 0.0001)
        n += 1
        candidates.remove(best)
    return [show(x) for x in sizes]


def pop_count(mass, cells):
    pieces = [mass_to_size(mass)]
    n = cells
    while n < 16:
        i = next((i for i, p in enumerate(pieces) if size_to_mass(p) > f(35.28)), None)
        if i is None:
            break
        size = sqrt(mul(div(size_to_mass(pieces[i]), 2.0), 100.0))
        pieces.append(size)
        pieces[i] = size
        n += 1
    return len(pieces)


def actions():
    print("split sizes 35.9:", split_sizes([35.9]))
    print("split sizes 50 200 36:", split_sizes([50.0, 200.0, 36.0]))
    fifteen = split_sizes([40.0] * 7 + [90.0] + [40.0] * 7)
    print("split fifteen:", len(fifteen), fifteen[7], fifteen[15])
    print("split sixteen:", len(split_sizes([40.0] * 7 + [90.0] + [40.0] * 7 + [90.0])))
    print("pop of 130:", pop_count(130.0, 1), "cells; of 200:", pop_count(200.0, 1))
    print("mass 17.9:", show(size_to_mass(mass_to_size(17.9))), "size of 18:", show(mass_to_size(18.0)))


def lcg_ints(lo, hi):
    """random_next of blobverse/util/random: the signed high halves."""
    state = (lo ^ 0x4C957F2D) | ((hi ^ 0x5851F42D) << 32)
    while True:
        state = (state * 0x5851F42D4C957F2D + 0x14057B7EF767814F) % (1 << 64)
        yield state >> 32


def pellets():
    # Blocks of a 2000 x 2000 world: indices -2 .. 1, keys row by row.
    keys = [((bx << 16) | (by & 0xFFFF)) for by in range(-2, 2) for bx in range(-2, 2)]
    keys = [k - (1 << 32) if k >= 1 << 31 else k for k in keys]
    print("pellets: first keys", keys[:3])
    # Two pellets per block (ids 1 .. 32, block by block); five grows of 4.0 up to 20.0.
    sizes = {i: 10.0 for i in range(1, 33)}
    draws = lcg_ints(11, 0)
    for _ in range(5):
        block = (next(draws) >> 1) % 16
        pellet = (next(draws) >> 1) % 2
        pid = block * 2 + pellet + 1
        sizes[pid] = min(add(sizes[pid], 4.0), 20.0)
    print("  grown", [[i, show(v)] for i, v in sizes.items() if v != 10.0])
    # Upkeep on a map of side 1414.21356: the first random pellet.
    u = lcg(21, 0)
    side = mul(div(1414.21356, 2.0), 2.0)
    print("  upkeep first pellet", show(mul(sub(next(u), 0.5), side)), show(mul(sub(next(u), 0.5), side)))
    print("  scale", show(div(side, 14142.1356)), round(2000 * div(side, 14142.1356)))


def borders():
    half = f(1000.0)
    lim = sub(half, mul(mass_to_size(100.0), EAT_MULT))
    x = f(3000.0)
    x = sub(add(lim, lim), x)          # beyond the right edge: mirrored there
    neg = sub(0.0, lim)
    x = sub(add(neg, neg), x)          # now beyond the left edge: mirrored again
    print("borders: double mirror", show(x))
    s10 = mass_to_size(10.0)
    print("  spawn edge limit", show(sub(half, mul(s10, EAT_MULT))))
    u = lcg(1841704760, 1051097404)
    print("  spawn draws", show(mul(sub(next(u), 0.5), 2000.0)), show(mul(sub(next(u), 0.5), 2000.0)))


def colors():
    """Inputs of hsl_to_rgb for the first draws of a colour generator seeded with (8, 9)."""
    u = lcg(8, 9)
    hue = mul(360.0, next(u))
    sat = add(0.9, mul(0.1, next(u)))
    print("colors: generate_color", show(hue), show(sat), "then pellet hue", show(mul(360.0, next(u))))


if __name__ == "__main__":
    movement()
    decay()
    merge()
    split()
    eject()
    push()
    clip()
    view_rect()
    eating()
    pop()
    virus_feed()
    actions()
    pellets()
    borders()
    colors()
