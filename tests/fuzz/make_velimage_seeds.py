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


ND_TYPES = TYPES + ["int64", "uint64"]
ND_LAYOUTS = ["c", "fortran", "reversed", "gapped"]


def nd_seed(name, src, out, shape, boxes, valid=False, assume_finite=False, swapped=(0, 0),
            reduce_sum=False, layouts=("c", "c"), scale=0, cval=64, values=()):
    """A velimage_filter_nd call: boxes are (axis, size byte, origin, mode) with the size byte
    decoded as in the fuzzer (b < 200: 1 + b % (2 n + 3))."""
    mask = 0
    for axis, _, _, _ in boxes:
        mask |= 1 << axis
    data = [ND_TYPES.index(src), ND_TYPES.index(out)] + [0] * 8 + [8, len(shape) - 1]
    data += [n - 1 for n in shape] + [mask]
    for axis, size_byte, origin, mode in sorted(boxes):
        n = shape[axis]
        size = 1 + size_byte % (2 * n + 3) if size_byte < 200 else n * (size_byte - 199) * 37
        data += [size_byte, (origin + size // 2 + 1) % 256, MODES.index(mode)]
    options = ((1 if valid else 0) | (2 if assume_finite else 0) | (4 if swapped[0] else 0) |
               (8 if swapped[1] else 0) | (16 if reduce_sum else 0) |
               (ND_LAYOUTS.index(layouts[0]) << 5))
    data += [options, ND_LAYOUTS.index(layouts[1]), scale, cval] + list(values)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes(data))


def nd_seeds(rng):
    def mixed(n):
        out = []
        for _ in range(n):
            if rng.random() < 0.3:
                out += [rng.randrange(224, 256), rng.randrange(0, 41)]
            else:
                out.append(rng.randrange(0, 192))
        return out
    small = lambda n: [rng.randrange(0, 195) for _ in range(n)]
    nd_seed("nd-3d-real64-mixed", "real64", "real64", (5, 6, 4),
            [(0, 4, 1, "reflect"), (2, 3, -1, "wrap")], values=mixed(120))
    nd_seed("nd-1d-real32-huge", "real32", "real32", (9,), [(0, 6, 0, "mirror")],
            values=[255] + mixed(8))
    nd_seed("nd-4d-uint64-swapped", "uint64", "int64", (2, 3, 2, 4),
            [(0, 2, 0, "constant"), (1, 3, 1, "nearest"), (2, 1, 0, "reflect"), (3, 5, -2, "mirror")],
            swapped=(1, 1), layouts=("reversed", "gapped"), values=small(48))
    nd_seed("nd-large-box-int32", "int32", "real64", (3, 4), [(0, 230, 0, "reflect"), (1, 250, 0, "wrap")],
            reduce_sum=True, scale=5, values=small(12))
    nd_seed("nd-large-box-real-nearest", "real64", "int16", (4, 5),
            [(0, 220, 0, "nearest"), (1, 205, 0, "constant")], cval=NAN, values=mixed(20))
    nd_seed("nd-valid-int8", "int8", "uint8", (6, 7, 3), [(0, 3, 0, "nearest"), (1, 8, 0, "nearest")],
            valid=True, layouts=("fortran", "c"), values=small(126))
    nd_seed("nd-origin-past-limit", "uint16", "uint16", (5, 5), [(1, 4, 3, "wrap")],
            values=small(25))
    nd_seed("nd-nonfinite", "real64", "real32", (7, 8), [(0, 3, 0, "reflect"), (1, 17, 0, "mirror")],
            values=[rng.choice([195, 196, 197]) if rng.random() < 0.1 else rng.randrange(0, 192)
                    for _ in range(56)])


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
    nd_seeds(random.Random(2))
    for fault in FAULTS[1:]:
        seed(f"fault-{fault}", "int16", "real32", 8, 6, 2, (3, 3), (0, 0), "reflect",
             layouts=(2, 2), fault=fault, values=small(96))


if __name__ == "__main__":
    main()
