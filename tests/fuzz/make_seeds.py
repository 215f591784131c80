#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (tests/fuzz/corpus): a few calls of each kind in the input
layout described at the top of boxfilter_fuzzer.cpp. Run from anywhere; rewrites the files."""
import os
import random

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
SPECIAL_SIZE = {"nan": 160, "-nan": 161, "inf": 162, "-inf": 163, "-0": 164, "-1": 165,
                "2^64": 170, "2^64-2048": 171, "2^63": 172}


def size(v):
    """A whole number below 40, optionally with quarters: (n, quarters)."""
    if isinstance(v, str):
        return [SPECIAL_SIZE[v]]
    n, q = v if isinstance(v, tuple) else (v, 0)
    return [n + 40 * q]


def seed(name, type_, table, box, start, out, planes, scale, mode, values):
    data = [type_]
    for v in (*table, *box, *start, *out, planes):
        data += size(v)
    data += [scale, mode] + values
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes(data))


def main():
    os.makedirs(HERE, exist_ok=True)
    rng = random.Random(1)
    small = lambda n: [rng.randrange(0, 192) for _ in range(n)]
    special = lambda n: [rng.choice([rng.randrange(0, 128), rng.randrange(192, 228)])
                         for _ in range(n)]
    for t in range(8):
        # Summed-area table of an 8x10 source (whole numbers and halves), 3x2 boxes of means,
        # two planes.
        seed(f"means-type{t}", t, (9, 11), (3, 2), (2, 1), (5, 8), 2, 5, 1, small(160))
        # Box sums (scale 1) and half sums (scale 0.5) of a 20x6 source: halves to round,
        # columns long enough for whole vector blocks.
        seed(f"sums-type{t}", t, (21, 7), (2, 2), (1, 1), (19, 5), 1, t % 2, 1, small(120))
    seed("fractional-sizes", 6, ((9, 3), (11, 1)), ((3, 2), (2, 3)), ((2, 1), (1, 3)),
         ((5, 2), (8, 1)), (1, 3), 0, 0, small(99))
    seed("special-values", 7, (6, 7), (2, 3), (1, 1), (5, 5), 1, 12, 0, special(42))
    seed("special-values-int16", 3, (6, 7), (2, 3), (1, 1), (5, 5), 1, 17, 0, special(42))
    seed("empty-boxes", 0, (1, 30), (0, 0), (1, 1), (1, 30), 3, 0, 0, small(90))
    seed("one-past-the-table", 1, (9, 11), (3, 2), (2, 1), (6, 8), 2, 0, 1, small(20))
    seed("nan-start", 2, (9, 11), (3, 2), ("nan", 1), (5, 8), 1, 0, 1, [])
    seed("infinite-box", 4, (9, 11), ("inf", 2), (1, 1), (5, 8), 1, 0, 1, [])
    seed("saturated-planes", 5, (9, 11), (3, 2), (1, 1), (5, 8), "2^64", 0, 1, [])
    seed("wrapping-box", 7, (5, 6), ("2^64-2048", 3), (1, 1), (2, 3), 1, 0, 0, [])
    seed("negative-box", 6, (5, 6), ("-1", "-inf"), (1, 1), (2, 3), 1, 0, 0, small(30))


if __name__ == "__main__":
    main()
