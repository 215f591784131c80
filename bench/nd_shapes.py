#!/usr/bin/python3
"""Shapes other than one plane: volumes, signals, stacks of small planes and colour images, the
package beside scipy, cv2.blur and a copy of the same bytes, side by side in one run.

    bench/nd_shapes.py [--repeat 5] [--quick] [--shuffle]

Cases (preallocated outputs, all threads, medians of round-robin repetitions in ms):
  3-D 512^3 float32, size 5, each mode       targets: at least 30x scipy, at most 3x the copy
  1-D 10^8 float64, size 101 (mode reflect)  target: at least 20x scipy
  1000 x 64^2 float32, size (1, 5, 5)        target: per pixel at most 1.5x 4096^2 at size 5
  RGB 4096^2 uint8, size (15, 15, 1)         beside cv2.blur (scipy's 'reflect' is OpenCV's
                                             BORDER_REFLECT)
--quick shrinks the volume to 256^3 and the signal to 10^7 samples (for a check of the script,
not for figures). Without --shuffle every round runs the contenders in the same order, so the
stack always comes right after cv2's single-threaded loop (its worker threads asleep) and the
4096^2 plane right after the stack (awake); --shuffle gives every round a new order. A case
the package refuses is printed as "not supported" with its reason.
"""
import argparse
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

MODES = ("reflect", "constant", "nearest", "mirror", "wrap")
CV2_BORDER = {"reflect": "BORDER_REFLECT", "constant": "BORDER_CONSTANT",
              "nearest": "BORDER_REPLICATE", "mirror": "BORDER_REFLECT_101",
              "wrap": "BORDER_WRAP"}


def med(times, name):
    return float(np.median(times[name])) if name in times else float("nan")


def fmt(times, name, why_not=None):
    if name not in times:
        return f"not supported ({why_not})" if why_not else "-"
    return f"{med(times, name):.2f}"


def verdict(value, limit, at_most=True):
    if value != value:  # NaN: not measured
        return "not measured"
    ok = value <= limit if at_most else value >= limit
    return f"{value:.2f}x ({'<=' if at_most else '>='} {limit:g}) {'met' if ok else 'NOT met'}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--shuffle", action="store_true",
                        help="a new order of the contenders each round")
    common.add_route_argument(parser)
    args = parser.parse_args()
    import cv2
    from scipy import ndimage
    label, uniform_filter, _ = common.route(args.route)
    copy = common.Copy()
    common.print_machine()
    print(f"- velboxfilter: {label}")
    print(f"- Copy: {copy.kind}")
    order = "a new order each round" if args.shuffle else "the same order every round"
    print(f"- Round robin: {order}\n")
    rows = []

    # Volumes: every mode.
    n = 256 if args.quick else 512
    volume = common.test_image((n, n, n), np.float32)
    out_lib, out_scipy, out_copy = (np.empty_like(volume) for _ in range(3))
    for mode in MODES:
        contenders = {"copy": lambda: copy(volume, out_copy),
                      "scipy": lambda mode=mode: ndimage.uniform_filter(
                          volume, 5, output=out_scipy, mode=mode)}
        why_not = common.attempt(lambda mode=mode: uniform_filter(
            volume, 5, output=out_lib, mode=mode))
        if why_not is None:
            contenders["lib"] = lambda mode=mode: uniform_filter(volume, 5, output=out_lib,
                                                                     mode=mode)
        t = common.round_robin(contenders, args.repeat, repeats={"scipy": 2},
                               shuffle=args.shuffle)
        rows.append((f"{n}^3 float32 size 5 {mode}", fmt(t, "lib", why_not), fmt(t, "scipy"),
                     "-", fmt(t, "copy"),
                     verdict(med(t, "scipy") / med(t, "lib"), 30, at_most=False) + " vs scipy; "
                     + verdict(med(t, "lib") / med(t, "copy"), 3) + " vs copy"))
    del volume, out_lib, out_scipy, out_copy

    # A long signal.
    m = 10**7 if args.quick else 10**8
    signal = common.test_image((m,), np.float64)
    o1, o2, o3, o4 = (np.empty_like(signal) for _ in range(4))
    contenders = {"copy": lambda: copy(signal, o3),
                  "scipy": lambda: ndimage.uniform_filter1d(signal, 101, output=o2),
                  "cv2": lambda: cv2.blur(signal.reshape(1, -1), (101, 1), dst=o4.reshape(1, -1),
                                          borderType=cv2.BORDER_REFLECT)}
    why_not = common.attempt(lambda: uniform_filter(signal, 101, output=o1))
    if why_not is None:
        contenders["lib"] = lambda: uniform_filter(signal, 101, output=o1)
    if common.attempt(contenders["cv2"]) is not None:
        del contenders["cv2"]
    t = common.round_robin(contenders, args.repeat, repeats={"scipy": 3}, shuffle=args.shuffle)
    rows.append((f"1-D {m:.0e} float64 size 101", fmt(t, "lib", why_not), fmt(t, "scipy"),
                 fmt(t, "cv2"), fmt(t, "copy"),
                 verdict(med(t, "scipy") / med(t, "lib"), 20, at_most=False) + " vs scipy"))
    del signal, o1, o2, o3, o4

    # A stack of small planes against one large plane, per pixel, at the same box.
    stack = common.test_image((1000, 64, 64), np.float32)
    plane = common.test_image((4096, 4096), np.float32)
    s_lib, s_scipy, s_cv2 = (np.empty_like(stack) for _ in range(3))
    p_lib = np.empty_like(plane)

    def cv2_stack():
        for k in range(stack.shape[0]):
            cv2.blur(stack[k], (5, 5), dst=s_cv2[k], borderType=cv2.BORDER_REFLECT)

    contenders = {"scipy": lambda: ndimage.uniform_filter(stack, (1, 5, 5), output=s_scipy),
                  "cv2": cv2_stack}
    why_not = common.attempt(lambda: uniform_filter(stack, (1, 5, 5), output=s_lib))
    if why_not is None:
        contenders["lib"] = lambda: uniform_filter(stack, (1, 5, 5), output=s_lib)
    contenders["lib 4096^2"] = lambda: uniform_filter(plane, 5, output=p_lib)
    t = common.round_robin(contenders, args.repeat * 2, shuffle=args.shuffle)
    per_pixel_stack = med(t, "lib") / stack.size
    per_pixel_plane = med(t, "lib 4096^2") / plane.size
    rows.append(("1000 x 64^2 float32 size (1,5,5)", fmt(t, "lib", why_not), fmt(t, "scipy"),
                 fmt(t, "cv2"), "-",
                 f"{per_pixel_stack * 1e6:.3f} ns/px against {per_pixel_plane * 1e6:.3f} ns/px "
                 f"on 4096^2 ({fmt(t, 'lib 4096^2')} ms): "
                 + verdict(per_pixel_stack / per_pixel_plane, 1.5)))
    del stack, plane, s_lib, s_scipy, s_cv2, p_lib

    # A colour image, filtered over its two image axes only.
    rgb = common.test_image((4096, 4096, 3), np.uint8)
    c_lib, c_scipy, c_cv2, c_copy = (np.empty_like(rgb) for _ in range(4))
    contenders = {
        "cv2": lambda: cv2.blur(rgb, (15, 15), dst=c_cv2, borderType=cv2.BORDER_REFLECT),
        "scipy": lambda: ndimage.uniform_filter(rgb, (15, 15, 1), output=c_scipy),
        "copy": lambda: copy(rgb, c_copy)}
    why_not = common.attempt(lambda: uniform_filter(rgb, (15, 15, 1), output=c_lib))
    if why_not is None:
        contenders["lib"] = lambda: uniform_filter(rgb, (15, 15, 1), output=c_lib)
    t = common.round_robin(contenders, args.repeat * 2, repeats={"scipy": 2}, shuffle=args.shuffle)
    rows.append(("RGB 4096^2 uint8 size (15,15,1)", fmt(t, "lib", why_not), fmt(t, "scipy"),
                 fmt(t, "cv2"), fmt(t, "copy"),
                 f"cv2.blur / lib {med(t, 'cv2') / med(t, 'lib'):.2f}x; "
                 + verdict(med(t, "lib") / med(t, "copy"), 3) + " vs copy"))

    print("| case | velboxfilter ms | scipy ms | cv2.blur ms | copy ms | ratios and targets |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    common.print_load("after the run")


if __name__ == "__main__":
    main()
