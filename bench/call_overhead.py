#!/usr/bin/python3
"""The package's own Python work per call: how long uniform_filter takes from its entry to the
library's call (velimage_filter_nd), and the whole call of small images beside scipy's, by what
ran before the call.

    bench/call_overhead.py [--repeat 25] [--size 4096] [--small 64 512] [--dtype uint8]
                           [--before DIR]

Before each timed call: scipy's filter of the size^2 image (single-threaded, a quarter of a
second at 4096^2: the caches hold its data, the package's code and objects are cold, as in a
pipeline or image_speed.py's fixed order), a 100 ms sleep, or nothing (warm: the same call back
to back). Box 15, mode nearest, preallocated outputs.

The first table splits the package's call of the size^2 image at the library's two calls
(velimage_wake_threads and velimage_filter_nd, timed by thin wrappers set on the loaded
libraries, which add about a microsecond each): medians in microseconds from the entry. The
second gives the whole call of small images (no early wake-up below 2**16 samples) and the
time to the library's call, package and scipy.ndimage, medians in microseconds.

--before DIR also imports DIR/velboxfilter (another version of the package, say a checkout of
an older commit's python/) under another name, on the same libraries, and times it in the same
rounds, the two alternating which goes first.
"""
import argparse
import importlib
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

now = time.perf_counter_ns


def import_other_version(directory):
    """DIR/velboxfilter imported as the package velboxfilter_before (its modules import one
    another relatively, so they stay within it): a link of that name to it, in a temporary
    folder put on the module path for the import."""
    package = (Path(directory) / "velboxfilter").resolve()
    with tempfile.TemporaryDirectory() as folder:
        (Path(folder) / "velboxfilter_before").symlink_to(package, target_is_directory=True)
        sys.path.insert(0, folder)
        try:
            module = importlib.import_module("velboxfilter_before")
        finally:
            sys.path.remove(folder)
    module.__path__ = [str(package)]  # its later imports of its own modules, past the link
    return module


class Stamps:
    """Wraps a package's two library calls so that each call records when they ran."""

    def __init__(self, package):
        libs = package._loader.libraries()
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


def timed_rounds(calls, first, repeat):
    """{name: {step: [us from the entry]}}: `repeat` rounds, each timing every call once after
    first() (None: after an untimed run of the same call), the order reversed every other
    round."""
    steps = {name: {} for name in calls}
    names = list(calls)
    for name in names:
        calls[name][0]()
    for i in range(repeat):
        for name in (names if i % 2 == 0 else names[::-1]):
            call, stamps = calls[name]
            first() if first is not None else call()
            if stamps is not None:
                stamps.marks.clear()
            start = now()
            call()
            end = now()
            marks = {} if stamps is None else stamps.marks
            for step, t in {**marks, "returned": end}.items():
                steps[name].setdefault(step, []).append((t - start) / 1e3)
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=25)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--small", type=int, nargs="*", default=[64, 512])
    parser.add_argument("--dtype", default="uint8")
    parser.add_argument("--before", metavar="DIR",
                        help="a directory holding another version of the package, velboxfilter/")
    args = parser.parse_args()
    packages = {"package": common.import_package()}
    if args.before:
        packages["package before"] = import_other_version(args.before)
    from scipy import ndimage
    common.print_machine()
    stamps = {name: Stamps(p) for name, p in packages.items()}
    dtype = np.dtype(args.dtype)
    image = common.test_image((args.size, args.size), dtype)
    scratch = np.empty_like(image)

    def after_scipy():
        ndimage.uniform_filter(image, 15, output=scratch, mode="nearest")

    before = {"after scipy's call": after_scipy,
              "after a 100 ms sleep": lambda: time.sleep(0.1),
              "warm": None}

    out = np.empty_like(image)
    calls = {name: ((lambda p=p: p.uniform_filter(image, 15, output=out, mode="nearest")),
                    stamps[name]) for name, p in packages.items()}
    steps = {condition: timed_rounds(calls, first, args.repeat)
             for condition, first in before.items()}
    print(f"\n{args.size}^2 {dtype.name}, box 15, nearest, preallocated output: microseconds from "
          f"uniform_filter's entry (medians of {args.repeat})\n")
    header = [f"{c}: {name}" if len(packages) > 1 else c for c in before for name in packages]
    print("| step | " + " | ".join(header) + " |")
    print("|---" * (len(header) + 1) + "|")
    for step in steps["warm"]["package"]:
        cells = [f"{statistics.median(steps[c][name][step]):.1f}" for c in before
                 for name in packages]
        print(f"| {step} | " + " | ".join(cells) + " |")
    common.print_load("after the first table")

    print(f"\nSmall {dtype.name} images, box 15, nearest, preallocated output: the whole call "
          f"(and the time to the library's call), medians in microseconds of {args.repeat}\n")
    contenders = list(packages) + ["scipy"]
    header = [f"{c}: {who}" for c in before for who in contenders]
    print("| image | " + " | ".join(header) + " |")
    print("|---" * (len(header) + 1) + "|")
    for n in args.small:
        small = common.test_image((n, n), dtype)
        small_out = np.empty_like(small)
        calls = {name: ((lambda p=p: p.uniform_filter(small, 15, output=small_out,
                                                      mode="nearest")), stamps[name])
                 for name, p in packages.items()}
        calls["scipy"] = (lambda: ndimage.uniform_filter(small, 15, output=small_out,
                                                         mode="nearest"), None)
        cells = []
        for condition, first in before.items():
            times = timed_rounds(calls, first, args.repeat)
            for who in contenders:
                total = f"{statistics.median(times[who]['returned']):.1f}"
                to_call = times[who].get("C call starts")
                cells.append(total if to_call is None else
                             f"{total} ({statistics.median(to_call):.1f})")
        print(f"| {n}^2 | " + " | ".join(cells) + " |")
    common.print_load("after the run")


if __name__ == "__main__":
    main()
