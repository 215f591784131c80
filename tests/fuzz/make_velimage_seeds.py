#!/usr/bin/env python3
"""Writes the companion fuzzer's seed corpus (tests/fuzz/velimage_corpus): a few calls of each
kind in the input layout described at the top of velimage_fuzzer.cpp. Run from anywhere;
rewrites the files."""
import os
import random

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "velimage_corpus")
TYPES = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "real32", "real64"]
MODES = ["constant", "nearest", "reflect", "mirror", "wrap"]
FAULTS = ["none", "bad-source-type", "bad-output-type", "bad-mode", "bad-extent",
          "bad-nonfinite", "misaligned-source", "misaligned-output", "overlapping-output",
          "output-on-source", "wrong-output-size", "null-source", "null-output-data",
          "null-filter", "zero-box", "negative-rows"]
NAN, INF, NEG_INF = 195, 196, 197


def origin_byte(box, origin):
    """The byte that decodes to `origin` for a box of `box` samples."""
    return origin + box // 2 + 1


def seed(name, src, out, rows, cols, planes, box, origin, mode, valid=False,
         assume_finite=False, table=False, layouts=(0, 0), scale=0, cval=64, fault="none",
         values=()):
    flags = (1 if valid else 0) | (2 if assume_finite else 0) | (4 if table else 0)
    data = [TYPES.index(src), TYPES.index(out), rows - 1, cols - 1, planes - 1,
            box[0] - 1, box[1] - 1, origin_byte(box[0], origin[0]),
            origin_byte(box[1], origin[1]), MODES.index(mode), flags, layouts[0], layouts[1],
            scale, cval, FAULTS.index(fault)] + list(values)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes(data))


def main():
    os.makedirs(HERE, exist_ok=True)
    rng = random.Random(1)
    small = lambda n: [rng.randrange(0, 195) for _ in range(n)]
    for i, t in enumerate(TYPES):
        # 5x4 means of a 12x9 image in two planes, each mode in turn, both extents.
        seed(f"means-{t}", t, TYPES[(i + 3) % 8], 12, 9, 2, (5, 4), (2, -2), MODES[i % 5],
             valid=i % 2 == 1, layouts=(i % 7, (i + 2) % 7), scale=16, values=small(216))
        # Sums with saturation into a narrow type.
        seed(f"sums-{t}", t, "uint8", 20, 6, 1, (3, 2), (0, 0), MODES[(i + 2) % 5],
             layouts=(1, 2), scale=0, values=small(120))
        seed(f"table-{t}", t, t, 7, 5, 2, (4, 3), (1, 0), MODES[i % 5], table=True,
             layouts=(i % 7, 0), values=small(70))
    nonfinite = lambda n: [rng.choice([NAN, INF, NEG_INF]) if rng.random() < 0.1
                           else rng.randrange(0, 192) for _ in range(n)]
    seed("nonfinite-real64", "real64", "real64", 16, 16, 1, (3, 3), (0, 0), "reflect",
         scale=5, values=nonfinite(256))
    seed("nonfinite-real32-int16", "real32", "int16", 16, 11, 2, (4, 2), (-2, 0), "wrap",
         scale=1, values=nonfinite(352))
    seed("nonfinite-constant", "real64", "real32", 9, 9, 1, (3, 5), (1, 2), "constant",
         scale=0, cval=NAN, values=small(81))
    seed("assume-finite", "real32", "real64", 30, 40, 1, (6, 7), (0, 3), "mirror",
         assume_finite=True, layouts=(3, 4), scale=7, values=small(1200))
    seed("one-sample", "int16", "int32", 1, 1, 3, (4, 5), (-2, 2), "mirror", values=small(3))
    seed("large-box", "uint16", "real64", 40, 40, 1, (43, 43), (0, 0), "reflect", values=[])
    seed("origin-past-limit", "uint8", "uint8", 10, 10, 1, (4, 4), (2, 0), "nearest",
         values=small(100))
    for fault in FAULTS[1:]:
        seed(f"fault-{fault}", "int16", "real32", 8, 6, 2, (3, 3), (0, 0), "reflect",
             layouts=(2, 2), fault=fault, values=small(96))


if __name__ == "__main__":
    main()
