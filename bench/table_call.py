#!/usr/bin/python3
"""Box sums of one caller's table through libvelboxfilter's entry point and through
libvelimage's velimage_table_box_filter (the same kernel and pieces, checked arguments, loops
in an isolated task group): what the checks and the context cost.

    bench/table_call.py [--repeat 15] [--size 4096] [--box 15] [--planes 1]

The table of a size^2 uint8 image (each plane), then for each output type (uint8, float32,
float64) the two calls interleaved, into outputs allocated once. Medians and minima in ms.
"""
import argparse
import ctypes
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

DOUBLE_P = ctypes.POINTER(ctypes.c_double)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--box", type=int, default=15)
    parser.add_argument("--planes", type=int, default=1)
    args = parser.parse_args()
    vbf = common.import_package()
    from velboxfilter import _loader
    common.print_machine()
    libs = _loader.libraries()
    image = common.test_image((args.planes, args.size, args.size), np.uint8)
    table = np.ascontiguousarray(vbf.integral_image(image).table)
    n, b = args.size, args.box

    def pair(x, y):
        return (ctypes.c_double * 2)(x, y)

    table_size, box, start = pair(n + 1, n + 1), pair(b, b), pair(1, 1)
    out_size = pair(n + 1 - b, n + 1 - b)
    print(f"\n{args.planes} plane(s) of a {n + 1}^2 table, {b} x {b} box sums, "
          f"{n + 1 - b}^2 outputs; ms (median / min of {args.repeat})\n")
    print("| output | entry point | velimage_table_box_filter | ratio |")
    print("|---|---|---|---|")
    for code, name, dtype in ((0, "uint8", np.uint8), (6, "real32", np.float32),
                              (7, "real64", np.float64)):
        entry = getattr(libs.velboxfilter, "boxfilter_" + name)
        entry.argtypes = [DOUBLE_P, DOUBLE_P, DOUBLE_P, ctypes.c_double, DOUBLE_P,
                          ctypes.c_void_p, DOUBLE_P, ctypes.c_double]
        entry.restype = None
        theirs = np.zeros((args.planes, n + 1 - b, n + 1 - b), dtype)
        ours = np.ones_like(theirs)
        scale = 1.0 / (b * b)
        error = _loader.Error()

        def by_entry_point():
            entry(table.ctypes.data_as(DOUBLE_P), table_size, box, scale, start,
                  theirs.ctypes.data_as(ctypes.c_void_p), out_size, float(args.planes))

        def by_velimage():
            status = libs.velimage_table_box_filter(
                table.ctypes.data_as(DOUBLE_P), table_size, box, scale, start, code,
                ours.ctypes.data_as(ctypes.c_void_p), out_size, float(args.planes),
                ctypes.byref(error))
            if status != 0:
                raise RuntimeError(error.message.decode())

        times = common.round_robin({"entry": by_entry_point, "velimage": by_velimage},
                                   args.repeat)
        if theirs.tobytes() != ours.tobytes():
            raise SystemExit(f"{name}: the two calls differ")
        (e_min, e_med), (v_min, v_med) = common.summary(times["entry"]), common.summary(
            times["velimage"])
        print(f"| {name} | {e_med:.2f} / {e_min:.2f} | {v_med:.2f} / {v_min:.2f} | "
              f"{v_med / e_med:.3f} |")
    common.print_load("after the run")


if __name__ == "__main__":
    main()
