#!/usr/bin/python3
"""The library beside its peers, from Python.

Runs the same box filter three ways on one image and prints the time ratios:
  library  the built shared object through ctypes, from the image's summed-area table;
  numpy    the four-corner idiom on the same table, then the library's conversion rules;
  OpenCV   cv2.blur (box mean) of the same source image, where OpenCV has that element type.
Before timing, it checks that library and numpy agree bit for bit for all eight element types,
on the image's table and on a table of awkward values (halves, saturating magnitudes, NaN, ±inf,
negative zero); any difference makes it exit with status 1.

Uses Debian's /usr/bin/python3 with python3-numpy and python3-opencv.

    bench/peers.py [--library PATH] [--size N] [--box B] [--repeat K]
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:  # the comparison with OpenCV is skipped, the rest still runs
    cv2 = None

TYPES = [("uint8", np.uint8), ("int8", np.int8), ("uint16", np.uint16), ("int16", np.int16),
         ("uint32", np.uint32), ("int32", np.int32), ("real32", np.float32),
         ("real64", np.float64)]
BITS = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}
HERE = os.path.dirname(os.path.abspath(__file__))


def load_library(path):
    lib = ctypes.CDLL(path)
    dp = ctypes.POINTER(ctypes.c_double)
    for name, _ in TYPES:
        fn = getattr(lib, "boxfilter_" + name)
        fn.restype = None
        fn.argtypes = [dp, dp, dp, ctypes.c_double, dp, ctypes.c_void_p, dp, ctypes.c_double]
    return lib


def pair(a, b):
    return (ctypes.c_double * 2)(a, b)


class LibraryCall:
    """One prepared call: table S (column-major), box (br, bc), start (1, 1), one plane."""

    def __init__(self, lib, name, dtype, table, br, bc, scale):
        assert table.flags.f_contiguous and table.dtype == np.float64
        rows, cols = table.shape
        self.fn = getattr(lib, "boxfilter_" + name)
        self.table = table
        self.out = np.zeros((rows - br, cols - bc), dtype=dtype, order="F")
        self.args = (table.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), pair(rows, cols),
                     pair(br, bc), scale, pair(1, 1), self.out.ctypes.data,
                     pair(rows - br, cols - bc), 1.0)

    def __call__(self):
        self.fn(*self.args)
        return self.out


def convert(v, dtype):
    """The library's conversion of a float64 array to dtype."""
    if dtype == np.float64:
        return v
    with np.errstate(over="ignore", invalid="ignore"):
        if dtype == np.float32:
            return v.astype(np.float32)  # round to nearest even, ±inf past the range
        info = np.iinfo(dtype)
        c = np.clip(v, info.min, info.max)  # NaN stays NaN
        r = np.where(c < 0, np.trunc(c - 0.5), np.trunc(c + 0.5))  # halves away from zero
        r[np.isnan(v)] = 0
        return r.astype(dtype)


def numpy_box(S, br, bc, scale, dtype):
    # Python evaluates left to right: ((bottom-right + top-left) - top-right) - bottom-left,
    # the library's order. Rows are the first index, as in the library's (rows, cols).
    with np.errstate(invalid="ignore"):  # inf - inf is NaN, as in the library
        v = S[br:, bc:] + S[:-br, :-bc] - S[:-br, bc:] - S[br:, :-bc]
        return convert(v * scale, dtype)


def summed_area_table(image):
    S = np.zeros((image.shape[0] + 1, image.shape[1] + 1), dtype=np.float64, order="F")
    S[1:, 1:] = image.astype(np.float64).cumsum(axis=0).cumsum(axis=1)
    return S


def test_image(n, rng):
    """An n x n uint8 image: rings of rising frequency plus noise."""
    u, v = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 1, n), indexing="ij")
    base = 127.5 + 100 * np.sin(40 * (u * u + v * v))
    return np.clip(base + rng.integers(-27, 28, size=(n, n)), 0, 255).astype(np.uint8)


def awkward_table(rows, cols, rng):
    """Not a summed-area table: values chosen so that box sums hit halves, saturate every type,
    overflow real32 and include NaN, ±inf and signed zeros."""
    t = rng.integers(-2000, 2000, size=(rows, cols)).astype(np.float64) / 2  # halves
    big = rng.random((rows, cols)) < 0.1
    t[big] *= 10.0 ** rng.integers(3, 45, size=big.sum())
    special = rng.random((rows, cols))
    t[special < 0.01] = np.nan
    t[(special >= 0.01) & (special < 0.015)] = np.inf
    t[(special >= 0.015) & (special < 0.02)] = -np.inf
    t[(special >= 0.02) & (special < 0.05)] = 0.0
    t[(special >= 0.05) & (special < 0.06)] = -0.0
    return np.asfortranarray(t)


def bits(a):
    return a.view(BITS[a.itemsize])


def check_exact(lib, tables):
    ok = True
    for name, dtype in TYPES:
        bad = 0
        for S, br, bc, scale in tables:
            got = LibraryCall(lib, name, dtype, S, br, bc, scale)()
            want = numpy_box(S, br, bc, scale, dtype)
            bad += int(np.count_nonzero(bits(got) != bits(want)))
        print(f"  {name:7s} {'identical' if bad == 0 else f'{bad} elements differ'}")
        ok &= bad == 0
    return ok


def median_seconds(fn, repeat):
    fn()  # warm up: first-touch of the output, thread pools
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--library",
                    default=os.path.join(HERE, "..", "build", "bench", "src", "libvelboxfilter.so"))
    ap.add_argument("--size", type=int, default=2048, help="image rows and columns")
    ap.add_argument("--box", type=int, default=9, help="box rows and columns")
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()

    lib = load_library(args.library)
    rng = np.random.default_rng(7)
    b = args.box
    image = test_image(args.size, rng)
    S = summed_area_table(image)
    A = awkward_table(97, 131, rng)

    print(f"library == numpy, bit for bit ({args.size}x{args.size} image table, {b}x{b} box; "
          "awkward 97x131 table, 1x1, 3x5 and 7x7 boxes):")
    tables = [(S, b, b, 1.0 / (b * b)), (A, 1, 1, 1.0), (A, 3, 5, 1.0), (A, 7, 7, 1.0 / 49),
              (A, 3, 5, -0.5)]
    if not check_exact(lib, tables):
        print("library and numpy differ", file=sys.stderr)
        return 1

    out_n = (args.size + 1 - b) ** 2
    threads = f"OpenCV threads: {cv2.getNumThreads()}" if cv2 else "OpenCV not installed"
    print()
    print(f"{args.size}x{args.size} image, {b}x{b} box mean, median of {args.repeat} runs; "
          f"library: all TBB threads, numpy: one thread, {threads}.")
    print("ns/el = nanoseconds per output element (library and numpy "
          f"{args.size + 1 - b}^2 elements, OpenCV {args.size}^2); ratios are library time per "
          "element over the peer's (below 1: the library is faster).")
    print()
    print("| type | library ns/el | numpy ns/el | OpenCV ns/el | library/numpy | library/OpenCV |")
    print("|---|---:|---:|---:|---:|---:|")
    scale = 1.0 / (b * b)
    for name, dtype in TYPES:
        call = LibraryCall(lib, name, dtype, S, b, b, scale)
        t_lib = median_seconds(call, args.repeat) / out_n
        t_np = median_seconds(lambda: numpy_box(S, b, b, scale, dtype), args.repeat) / out_n
        cv_cell, ratio_cell = "n/a", "n/a"
        if cv2 is not None:
            src = image.astype(dtype)
            try:
                t_cv = median_seconds(lambda: cv2.blur(src, (b, b)), args.repeat) / image.size
                cv_cell, ratio_cell = f"{t_cv * 1e9:.2f}", f"{t_lib / t_cv:.2f}"
            except cv2.error:
                pass  # no box blur for this element type
        print(f"| {name} | {t_lib * 1e9:.2f} | {t_np * 1e9:.2f} | {cv_cell} | "
              f"{t_lib / t_np:.3f} | {ratio_cell} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
