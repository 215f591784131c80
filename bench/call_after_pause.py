#!/usr/bin/python3
"""One 2-D box filter call, timed by what ran before it: the same call (back to back), a pause
of the process, or one thread's work on other memory (as scipy's turn in a round robin is).
The package's call (also without its early wake-up of the threads, velimage_wake_threads, for
comparison) and velimage_filter_nd called straight through ctypes, side by side, the
strip kernel's bench entry for uint8 and uint16, and the copy of the same bytes over all threads
(oneTBB too, whose workers wake alike).

    bench/call_after_pause.py [--repeat 15] [--size 4096] [--dtype float32] [--pause-ms 100]
                              [--scipy-whole]

After a pause the parallel runtime's worker threads are asleep and the call first wakes them:
on a loaded machine that costs more than the package's own work per call. Medians and minima
in ms of size^2 images, box 15, mode nearest, preallocated outputs.
"""
import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402


def main():
    parser = common.square_image_arguments(__doc__.split("\n\n")[0], repeat=15)
    parser.add_argument("--dtype", default="float32")
    parser.add_argument("--pause-ms", type=float, default=100.0)
    parser.add_argument("--scipy-whole", action="store_true",
                        help="also after scipy's filter of the whole image (image_speed.py's "
                             "fixed order puts the package there)")
    args = parser.parse_args()
    vbf, image = common.start_square_image(args.size, np.dtype(args.dtype))
    import nd_engine
    from scipy import ndimage
    engine = nd_engine.NdEngine()
    out = np.empty_like(image)
    copied = np.empty_like(image)
    other = np.empty_like(image[: args.size // 4])
    copy = common.Copy()
    libs = vbf._loader.libraries()
    hint = libs.velimage_wake_threads

    def without_hint():
        # The package as it was before it asked for the threads ahead of its argument handling.
        libs.velimage_wake_threads = None
        try:
            vbf.uniform_filter(image, 15, output=out, mode="nearest")
        finally:
            libs.velimage_wake_threads = hint

    calls = {
        "package": lambda: vbf.uniform_filter(image, 15, output=out, mode="nearest"),
        "package, no early wake-up": without_hint,
        "velimage_filter_nd": lambda: engine.uniform_filter(image, 15, output=out,
                                                            mode="nearest"),
        "copy": lambda: copy(image, copied),
    }
    # The same strip means through their bench entry (no argument checks, no plan, no early
    # wake-up), where it is built and takes the case.
    strip = common.StripKernel()
    if strip.takes(image, 15):
        stripped = np.empty_like(image)
        calls["strip kernel"] = lambda: strip(image, 15, stripped, "nearest")
    before = {
        "back to back": None,
        f"after a {args.pause_ms:g} ms pause": lambda: time.sleep(args.pause_ms * 1e-3),
        "after one thread's work": lambda: ndimage.uniform_filter(
            image[: args.size // 4], 15, output=other, mode="nearest"),
    }
    if args.scipy_whole:
        whole = np.empty_like(image)
        before["after scipy on the whole image"] = lambda: ndimage.uniform_filter(
            image, 15, output=whole, mode="nearest")
    print(f"{args.size}^2 {np.dtype(args.dtype).name}, box 15, nearest; medians (minima) in ms\n")
    print("| before each call | " + " | ".join(calls) + " |")
    print("|---" * (len(calls) + 1) + "|")
    for label, first in before.items():
        times = {name: [] for name in calls}
        for f in calls.values():
            f()
        # The calls alternate, so that both see the same machine.
        for _ in range(args.repeat):
            for name, f in calls.items():
                if first is not None:
                    first()
                times[name].append(common.timed_ms(f))
        cells = [f"{np.median(t):.3f} ({min(t):.3f})" for t in times.values()]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    common.print_load("after the run")


if __name__ == "__main__":
    main()
