#!/usr/bin/python3
"""The library beside its peers, from Python.

Runs the same box filter several ways on one image and prints the times:
  library (table ready)   the built shared object through ctypes, on a summed-area table built
                          beforehand and not timed;
  library + numpy table   from the image: the table built with numpy (cumsum in float64) into
                          a column-major array, then the library call;
  library + cv2 table     from the image: cv2.integral in float64 (row-major, which the library
                          reads as the column-major table of the transposed image, so the
                          output comes back row-major with no copy), then the library call;
  numpy                   the four-corner idiom on the ready table, then the library's
                          conversion rules;
  OpenCV                  cv2.blur (box mean) of the source image, where OpenCV has that type.
OpenCV starts from the image, so "library/OpenCV" on a ready table compares unlike things; the
end-to-end ratio beside it starts both from the image.
Before timing, it checks that library and numpy agree bit for bit for all eight element types,
on the image's table and on a table of awkward values (halves, saturating magnitudes, NaN, ±inf,
negative zero), and that both end-to-end routes give the ready table's result; any difference
makes it exit with status 1.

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
CV_ERROR = cv2.error if cv2 is not None else ()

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
    """Column-major, with the leading zero row and column; sums down the rows, then along them,
    in place in the output (half the time of building it elsewhere and copying it in)."""
    S = np.zeros((image.shape[0] + 1, image.shape[1] + 1), dtype=np.float64, order="F")
    inner = S[1:, 1:]
    inner[...] = image
    np.cumsum(inner, axis=0, out=inner)
    np.cumsum(inner, axis=1, out=inner)
    return S


def from_image_numpy(lib, name, dtype, src, br, bc, scale):
    """The library from the image: numpy builds the table, then one call."""
    return LibraryCall(lib, name, dtype, summed_area_table(src), br, bc, scale)()


def from_image_cv2(lib, name, dtype, src, br, bc, scale):
    """The library from the image: cv2.integral builds a row-major table with its leading zero
    row and column; read column-major it is the table of the transposed image, and the
    transposed output, read row-major, is the image's output."""
    T = cv2.integral(src, sdepth=cv2.CV_64F)
    return LibraryCall(lib, name, dtype, T.T, bc, br, scale)().T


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

    print("end-to-end from the image equals the ready table's result:")
    ok = True
    for name, dtype in TYPES:
        src = image.astype(dtype)
        want = LibraryCall(lib, name, dtype, summed_area_table(src), b, b, 1.0 / (b * b))()
        routes = [("numpy table", from_image_numpy)]
        if cv2 is not None:
            routes.append(("cv2 table", from_image_cv2))
        cells = []
        for label, route in routes:
            try:
                got = route(lib, name, dtype, src, b, b, 1.0 / (b * b))
            except CV_ERROR:
                cells.append(f"{label}: n/a")
                continue
            same = got.shape == want.shape and np.array_equal(bits(np.ascontiguousarray(got)),
                                                                bits(np.ascontiguousarray(want)))
            ok &= same
            cells.append(f"{label}: {'identical' if same else 'DIFFERS'}")
        print(f"  {name:7s} " + ", ".join(cells))
    if not ok:
        print("an end-to-end route differs from the ready table", file=sys.stderr)
        return 1

    out_n = (args.size + 1 - b) ** 2
    threads = f"OpenCV threads: {cv2.getNumThreads()}" if cv2 else "OpenCV not installed"
    print()
    print(f"{args.size}x{args.size} image, {b}x{b} box mean, median of {args.repeat} runs; "
          f"library: all TBB threads, numpy (idiom and table build): one thread, {threads}.")
    print("ns/el = nanoseconds per output element (library and numpy "
          f"{args.size + 1 - b}^2 elements, OpenCV {args.size}^2); ratios are the first time per "
          "element over the second (below 1: the library is faster). `ready` times the library "
          "on a table built beforehand; `+np` and `+cv2` start from the image and include "
          "building the table (numpy on one thread, cv2.integral); OpenCV always starts from "
          "the image.")
    print()
    print("| type | library ready ns/el | library +np ns/el | library +cv2 ns/el | numpy ns/el "
          "| OpenCV ns/el | ready/numpy | ready/OpenCV | from image (best)/OpenCV |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    scale = 1.0 / (b * b)
    for name, dtype in TYPES:
        src = image.astype(dtype)
        call = LibraryCall(lib, name, dtype, summed_area_table(src), b, b, scale)
        t_lib = median_seconds(call, args.repeat) / out_n
        t_np = median_seconds(lambda: numpy_box(call.table, b, b, scale, dtype),
                              args.repeat) / out_n
        t_e2e_np = median_seconds(
            lambda: from_image_numpy(lib, name, dtype, src, b, b, scale), args.repeat) / out_n
        t_e2e_cv, t_cv = None, None
        if cv2 is not None:
            try:
                t_e2e_cv = median_seconds(
                    lambda: from_image_cv2(lib, name, dtype, src, b, b, scale),
                    args.repeat) / out_n
            except CV_ERROR:
                pass  # no integral for this element type
            try:
                t_cv = median_seconds(lambda: cv2.blur(src, (b, b)), args.repeat) / image.size
            except cv2.error:
                pass  # no box blur for this element type
        best = min(t for t in (t_e2e_np, t_e2e_cv) if t is not None)
        ns = lambda t: "n/a" if t is None else f"{t * 1e9:.2f}"
        over_cv = lambda t: "n/a" if t_cv is None else f"{t / t_cv:.2f}"
        print(f"| {name} | {ns(t_lib)} | {ns(t_e2e_np)} | {ns(t_e2e_cv)} | {ns(t_np)} | "
              f"{ns(t_cv)} | {t_lib / t_np:.3f} | {over_cv(t_lib)} | {over_cv(best)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
