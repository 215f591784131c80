#!/usr/bin/python3
"""The package's own Python work per call: how long uniform_filter takes from its entry to the
library's call (velimage_filter_nd), and the whole call of small images beside scipy's, by what
ran before the call.

    bench/call_overhead.py [--repeat 25] [--size 4096] [--small 64 512] [--dtype uint8]

Before each timed call: scipy's filter of the size^2 image (single-threaded, a quarter of a
second at 4096^2: the caches hold its data, the package's code and objects are cold, as in a
pipeline or image_speed.py's fixed order), a 100 ms sleep, or nothing (warm: the same call back
to back). Box 15, mode nearest, preallocated outputs.

The first table splits the package's call of the size^2 image at the library's two calls
(velimage_wake_threads and velimage_filter_nd, timed by thin wrappers set on the loaded
libraries, which add about a microsecond each): medians in microseconds from the entry. The
second gives the whole call of small images (no early wake-up below 2**16 samples), package and
scipy.ndimage, medians (minima) in microseconds.
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

now = time.perf_counter_ns


class Stamps:
    """Wraps the loaded libraries' two calls so that each call records when they ran."""

    def __init__(self, libs):
        self.marks = {}
        wake, filter_nd = libs.velimage_wake_threads, libs.velimage_filter_nd

        def timed_wake(*arguments):
            self.marks["wake starts"] = now()
            try:
                return wake(*arguments)
            finally:
                self.marks["wake returns"] = now()

        def timed_filter(*arguments):
            self.marks["C call starts"] = now()
            try:
                return filter_nd(*arguments)
            finally:
                self.marks["C call returns"] = now()

        if wake is not None:
            libs.velimage_wake_threads = timed_wake
        libs.velimage_filter_nd = timed_filter


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=25)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--small", type=int, nargs="*", default=[64, 512])
    parser.add_argument("--dtype", default="uint8")
    args = parser.parse_args()
    vbf = common.import_package()
    from scipy import ndimage
    common.print_machine()
    dtype = np.dtype(args.dtype)
    image = common.test_image((args.size, args.size), dtype)
    scratch = np.empty_like(image)

    def after_scipy():
        ndimage.uniform_filter(image, 15, output=scratch, mode="nearest")

    before = {"after scipy's call": after_scipy,
              "after a 100 ms sleep": lambda: time.sleep(0.1),
              "warm": None}

    stamps = Stamps(vbf._loader.libraries())
    out = np.empty_like(image)
    steps = {condition: {} for condition in before}
    for condition, first in before.items():
        vbf.uniform_filter(image, 15, output=out, mode="nearest")
        for _ in range(args.repeat):
            if first is not None:
                first()
            else:
                vbf.uniform_filter(image, 15, output=out, mode="nearest")
            stamps.marks.clear()
            start = now()
            vbf.uniform_filter(image, 15, output=out, mode="nearest")
            end = now()
            for name, t in {**stamps.marks, "returned": end}.items():
                steps[condition].setdefault(name, []).append((t - start) / 1e3)
    print(f"\n{args.size}^2 {dtype.name}, box 15, nearest, preallocated output: microseconds from "
          f"uniform_filter's entry (medians of {args.repeat})\n")
    print("| step | " + " | ".join(before) + " |")
    print("|---" * (len(before) + 1) + "|")
    for name in steps["warm"]:
        cells = [f"{statistics.median(steps[c][name]):.1f}" for c in before]
        print(f"| {name} | " + " | ".join(cells) + " |")
    common.print_load("after the first table")

    print(f"\nThe whole call of small {dtype.name} images, box 15, nearest, preallocated output: "
          f"medians (minima) in microseconds of {args.repeat}\n")
    header = [f"{c}: {who}" for c in before for who in ("package", "scipy")]
    print("| image | " + " | ".join(header) + " |")
    print("|---" * (len(header) + 1) + "|")
    for n in args.small:
        small = common.test_image((n, n), dtype)
        small_out = np.empty_like(small)
        calls = {"package": lambda: vbf.uniform_filter(small, 15, output=small_out,
                                                       mode="nearest"),
                 "scipy": lambda: ndimage.uniform_filter(small, 15, output=small_out,
                                                         mode="nearest")}
        cells = []
        for condition, first in before.items():
            times = common.round_robin(
                calls, args.repeat,
                before=(lambda name, f, first=first: first() if first else f()))
            cells += [f"{statistics.median(t) * 1e3:.1f} ({min(t) * 1e3:.1f})"
                      for t in times.values()]
        print(f"| {n}^2 | " + " | ".join(cells) + " |")
    common.print_load("after the run")


if __name__ == "__main__":
    main()
