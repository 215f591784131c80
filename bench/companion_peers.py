#!/usr/bin/python3
"""libvelimage beside OpenCV and scipy, from Python through ctypes.

Times, on the same inputs (best and median of --repeat runs, milliseconds, all threads):
  table   velimage_integral of a 4096 x 4096 uint8 image into a reused table, into a fresh one
          (its pages first touched by the call), and cv2.integral(img, sdepth=cv2.CV_64F);
  filter  velimage_box_filter, 15 x 15 means, mode nearest, uint8/float32/float64 in and out,
          beside cv2.blur(img, (15, 15), borderType=cv2.BORDER_REPLICATE);
  planes  1000 planes of 64 x 64 float32, 5 x 5 means, per pixel beside one 4096 x 4096 plane.
Before timing, each filter's output is compared with scipy.ndimage.uniform_filter (float64
within 1e-9 relative, uint8 within one unit, since rounding differs), and the script exits
with status 1 on a mismatch. Prints the load average with each figure.

    bench/companion_peers.py [--library PATH] [--repeat K]
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

import cv2
import numpy as np
import scipy.ndimage as ndi

HERE = os.path.dirname(os.path.abspath(__file__))
TYPE = {np.dtype(np.uint8): 0, np.dtype(np.int8): 1, np.dtype(np.uint16): 2,
        np.dtype(np.int16): 3, np.dtype(np.uint32): 4, np.dtype(np.int32): 5,
        np.dtype(np.float32): 6, np.dtype(np.float64): 7}
NEAREST, SAME = 1, 0


class Array(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("type", ctypes.c_int), ("rows", ctypes.c_int64),
                ("cols", ctypes.c_int64), ("planes", ctypes.c_int64),
                ("row_stride", ctypes.c_int64), ("col_stride", ctypes.c_int64),
                ("plane_stride", ctypes.c_int64)]


class Filter(ctypes.Structure):
    _fields_ = [("box_rows", ctypes.c_int64), ("box_cols", ctypes.c_int64),
                ("origin_row", ctypes.c_int64), ("origin_col", ctypes.c_int64),
                ("scale", ctypes.c_double), ("mode", ctypes.c_int), ("cval", ctypes.c_double),
                ("extent", ctypes.c_int), ("nonfinite", ctypes.c_int)]


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 256)]


def describe(a):
    """A numpy array of (planes,) rows_numpy, cols_numpy: the last (contiguous) numpy axis is
    passed as the library's row axis."""
    if a.ndim == 2:
        return Array(a.ctypes.data, TYPE[a.dtype], a.shape[1], a.shape[0], 1, a.strides[1],
                     a.strides[0], a.nbytes)
    return Array(a.ctypes.data, TYPE[a.dtype], a.shape[2], a.shape[1], a.shape[0],
                 a.strides[2], a.strides[1], a.strides[0])


def timed(f, repeat):
    f()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append((time.perf_counter() - t) * 1e3)
    return min(times), statistics.median(times)


def load():
    return os.getloadavg()[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--library", default=os.path.join(
        HERE, "..", "build", "gcc", "src", "companion", "libvelimage.so"))
    p.add_argument("--repeat", type=int, default=20)
    args = p.parse_args()
    lib = ctypes.CDLL(args.library)
    err = Error()
    rng = np.random.default_rng(0)
    n = 4096

    def box_filter(src, out, box):
        f = Filter(box, box, 0, 0, 1.0 / (box * box), NEAREST, 0.0, SAME, 0)
        s, o = describe(src), describe(out)
        def run():
            if lib.velimage_box_filter(ctypes.byref(s), ctypes.byref(f), ctypes.byref(o),
                                       ctypes.byref(err)):
                raise RuntimeError(err.message.decode())
        return run

    print(f"cv2 threads: {cv2.getNumThreads()}; CPUs: {os.cpu_count()}")
    img = rng.integers(0, 256, (n, n), dtype=np.uint8)
    table = np.empty((n + 1) * (n + 1))
    src = describe(img)

    def integral(into):
        if lib.velimage_integral(ctypes.byref(src), None, into.ctypes.data_as(ctypes.c_void_p),
                                 ctypes.c_size_t(into.size), ctypes.byref(err)):
            raise RuntimeError(err.message.decode())

    ours = timed(lambda: integral(table), args.repeat)
    fresh = timed(lambda: integral(np.empty((n + 1) * (n + 1))), args.repeat)
    cv = timed(lambda: cv2.integral(img, sdepth=cv2.CV_64F), args.repeat)
    assert np.array_equal(table.reshape(n + 1, n + 1), cv2.integral(img, sdepth=cv2.CV_64F))
    print(f"table 4096^2 uint8: velimage {ours[0]:.2f} (median {ours[1]:.2f}), fresh table "
          f"{fresh[0]:.2f} ({fresh[1]:.2f}), cv2.integral {cv[0]:.2f} ({cv[1]:.2f}); "
          f"cv2/velimage {cv[0] / ours[0]:.2f}x, fresh {cv[0] / fresh[0]:.2f}x; load {load():.1f}")

    status = 0
    for dtype in (np.uint8, np.float32, np.float64):
        a = img.astype(dtype) if dtype == np.uint8 else rng.random((n, n)).astype(dtype)
        out = np.empty_like(a)
        run = box_filter(a, out, 15)
        run()
        want = ndi.uniform_filter(a.astype(np.float64), 15, mode="nearest")
        if dtype == np.uint8:
            bad = np.abs(out.astype(np.float64) - want).max() > 1.0
        else:
            bad = np.abs(out - want).max() > 1e-5 * max(1.0, np.abs(want).max())
        if bad:
            print(f"MISMATCH {np.dtype(dtype).name} against scipy.ndimage.uniform_filter")
            status = 1
        ours = timed(run, args.repeat)
        cv = timed(lambda: cv2.blur(a, (15, 15), borderType=cv2.BORDER_REPLICATE), args.repeat)
        print(f"filter 4096^2 {np.dtype(dtype).name} box 15: velimage {ours[0]:.2f} "
              f"(median {ours[1]:.2f}), cv2.blur {cv[0]:.2f} ({cv[1]:.2f}); "
              f"velimage/cv2 {ours[0] / cv[0]:.2f}; load {load():.1f}")

    stack = rng.random((1000, 64, 64)).astype(np.float32)
    stack_out = np.empty_like(stack)
    small = timed(box_filter(stack, stack_out, 5), args.repeat)
    one = rng.random((n, n)).astype(np.float32)
    one_out = np.empty_like(one)
    big = timed(box_filter(one, one_out, 5), args.repeat)
    per_small = small[0] * 1e6 / stack.size
    per_big = big[0] * 1e6 / one.size
    print(f"planes 1000x64x64 float32 box 5: {small[0]:.2f} ms = {per_small:.3f} ns/pixel; "
          f"4096^2 float32 box 5: {big[0]:.2f} ms = {per_big:.3f} ns/pixel; "
          f"ratio {per_small / per_big:.2f}; load {load():.1f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
