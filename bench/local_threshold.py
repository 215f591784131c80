#!/usr/bin/python3
"""Sauvola's local threshold on a large image: the package beside scikit-image, side by side in
one run (round robin, medians in ms, all threads).

    bench/local_threshold.py [--repeat 5] [--size 4096] [--window 15]

Target: at least 20x skimage.filters.threshold_sauvola on 4096^2 uint8, window 15. The two
results are compared as well (largest difference in grey levels), since a fast wrong
threshold is no threshold.
"""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402


def main():
    parser = common.square_image_arguments(__doc__.split("\n\n")[0], repeat=5)
    parser.add_argument("--window", type=int, default=15)
    args = parser.parse_args()
    from skimage.filters import threshold_sauvola
    vbf, image = common.start_square_image(args.size, np.uint8)
    results = {}
    contenders = {
        "velboxfilter": lambda: results.__setitem__(
            "lib", vbf.threshold_sauvola(image, args.window)),
        "skimage": lambda: results.__setitem__(
            "skimage", threshold_sauvola(image, window_size=args.window))}
    why_not = common.attempt(contenders["velboxfilter"])
    if why_not:
        del contenders["velboxfilter"]
    times = common.round_robin(contenders, args.repeat, repeats={"skimage": 3})
    print("| case | velboxfilter ms | skimage ms | skimage / velboxfilter (>= 20) | "
          "largest difference |")
    print("|---|---|---|---|---|")
    sk = float(np.median(times["skimage"]))
    name = f"Sauvola {args.size}^2 uint8 window {args.window}"
    if why_not:
        print(f"| {name} | not supported ({why_not}) | {sk:.1f} | - | - |")
    else:
        lib = float(np.median(times["velboxfilter"]))
        ratio = sk / lib
        d = float(np.max(np.abs(results["lib"].astype(np.float64) - results["skimage"])))
        print(f"| {name} | {lib:.2f} | {sk:.1f} | {ratio:.1f} "
              f"{'met' if ratio >= 20 else 'NOT met'} | {d:.3g} |")
    print()
    common.print_load("after the run")


if __name__ == "__main__":
    main()
