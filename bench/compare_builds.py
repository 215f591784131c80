#!/usr/bin/python3
"""Two builds of libvelimage side by side in one process: velimage_filter_nd of each, called
through ctypes, timed round robin under the same conditions, so that a change is measured
against the code before it on the same machine at the same moment.

    bench/compare_builds.py --before OLD/libvelimage.so --after NEW/libvelimage.so
                            [--repeat 15] [--idle-ms 100] [--cases uint8,float32,...]
                            [--threads N] [--modes nearest,reflect,...] [--copies N]

Both libraries share the process's one oneTBB runtime (and its worker threads). Conditions:
back to back (each timed call right after an untimed call of the same build), after an idle
pause (the process sleeps --idle-ms, and the runtime's workers fall asleep), after one thread's
work (scipy's single-threaded filter of a quarter of the image, as in image_speed.py's fixed
order). Medians (minima) in ms, and after / before of the medians.

A library's speed also depends on its file: byte-identical copies at different paths have
measured up to 10% apart, consistently over many processes (float32 4096^2 on one thread), a
bias that follows the copy, not the code. --copies N loads each build from N files of its own
(every timed round runs all of them, in a new order each round) and pools their times, so that
no one copy's luck decides the ratio; compare a build with itself this way to see the bias left.
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402
import nd_engine  # noqa: E402

# name: (shape, dtype, size)
CASES = {
    "uint8": ((4096, 4096), np.uint8, 15),
    "uint8_16384": ((16384, 16384), np.uint8, 15),
    "float32": ((4096, 4096), np.float32, 15),
    "float64": ((4096, 4096), np.float64, 15),
    "rgb": ((2048, 2048, 3), np.uint8, (15, 15, 1)),
    "volume": ((256, 256, 256), np.float32, 5),
    "volume512": ((512, 512, 512), np.float32, 5),
    "signal": ((10_000_000,), np.float64, 101),
    "small": ((256, 256), np.uint8, 15),
    "stack": ((1000, 64, 64), np.float32, (1, 5, 5)),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--idle-ms", type=float, default=100.0)
    parser.add_argument("--cases", default=",".join(c for c in CASES if c != "volume512"),
                        help="names from CASES (volume512, 512 MiB a copy, only when asked)")
    parser.add_argument("--threads", type=int, default=0,
                        help="velimage_set_max_threads of both builds (0: all threads)")
    parser.add_argument("--modes", default="nearest",
                        help="the modes each case runs in, comma-separated")
    parser.add_argument("--copies", type=int, default=1,
                        help="files each build is loaded from, their times pooled")
    args = parser.parse_args()
    from scipy import ndimage
    # Two copies at paths of their own, so that the loader maps both even when they are one
    # file.
    scratch = Path(tempfile.mkdtemp(prefix="compare_builds_"))
    builds = {}  # (label, copy number): engine
    for label, path in (("before", args.before), ("after", args.after)):
        for n in range(max(1, args.copies)):
            copy = scratch / f"{label}{n}" / "libvelimage.so"
            copy.parent.mkdir()
            shutil.copy(path, copy)
            builds[label, n] = nd_engine.NdEngine(str(copy))
            builds[label, n].set_max_threads(args.threads)
    common.print_machine(args.threads or None)
    print(f"- before: {args.before}\n- after: {args.after}\n- copies of each: {len(builds) // 2}\n")
    print("| case | before each call | before | after | after / before |")
    print("|---|---|---:|---:|---:|")
    for name, mode in ((n, m) for n in args.cases.split(",") for m in args.modes.split(",")):
        shape, dtype, size = CASES[name]
        image = common.test_image(shape, dtype)
        outs = {key: np.empty_like(image) for key in builds}
        quarter = image[: max(1, shape[0] // 4)]
        other = np.empty_like(quarter)
        calls = {key: (lambda e=e, o=outs[key]: e.uniform_filter(image, size, output=o,
                                                                 mode=mode))
                 for key, e in builds.items()}
        conditions = {
            "back to back": common.same_call_first,
            f"after {args.idle_ms:g} ms idle": common.idle_pause(args.idle_ms),
            "after one thread's work": lambda n, f: ndimage.uniform_filter(
                quarter, 5, output=other, mode="nearest"),
        }
        for condition, before in conditions.items():
            by_copy = common.round_robin(calls, args.repeat, before=before,
                                         shuffle=len(calls) > 2)
            times = {label: [t for (l, _), ts in by_copy.items() if l == label for t in ts]
                     for label in ("before", "after")}
            b, a = (float(np.median(times[k])) for k in ("before", "after"))
            print(f"| {name} {'x'.join(map(str, shape))} {np.dtype(dtype).name} {mode} | "
                  f"{condition} | "
                  f"{b:.3f} ({min(times['before']):.3f}) | {a:.3f} ({min(times['after']):.3f}) "
                  f"| {a / b:.2f} |", flush=True)
        if any(not np.array_equal(outs["before", 0], o) for o in outs.values()):
            print(f"- {name} {mode}: the two builds' outputs DIFFER")
    shutil.rmtree(scratch)
    common.print_load("after the run")


if __name__ == "__main__":
    main()
