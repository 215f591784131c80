#!/usr/bin/python3
"""The float tiles' memory traffic without their arithmetic (bench/tile_pattern.cpp) beside the
package and a copy of the same bytes, round robin in one process: whether the tiles' access
pattern alone costs what the package takes over the copy.

    bench/tile_pattern.py [--repeat 15] [--size 4096] [--box 15] [--threads N] [--work K,...]

float32 size x size, box `box`, mode 'nearest', preallocated outputs. Conditions: evicted (each
timed call after an untimed parallel copy of two other 128 MiB buffers, which pushes the image
and its output out of the caches and leaves the worker threads awake), after one thread's work
(numpy on one thread over a quarter of the image's bytes, much as scipy runs before the package
in image_speed.py's fixed order) and back to back (after an untimed call of the same contender).
With --work, each pattern also runs with K dependent integer multiplications per source row of
each column group (arithmetic fed by no load; the 'no loads' pattern gives what K and the stores
cost alone, --threads 1 what they cost on one thread), to see whether the traffic overlaps with
computing. Medians (minima) in ms, and each
median over the copy's.
"""
import ctypes
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

PATTERNS = {"tiles": 0, "bare tiles": 1, "tile rows": 2, "strips": 3, "even tiles": 4, "no loads": 5}


def main():
    parser = common.square_image_arguments(__doc__.split("\n\n")[0], repeat=15)
    parser.add_argument("--box", type=int, default=15)
    parser.add_argument("--threads", type=int, default=0, help="0: all")
    parser.add_argument("--work", default="", help="comma-separated K (see above)")
    common.add_route_argument(parser)
    args = parser.parse_args()
    if "avx512f" not in common.cpu_model_and_flags()[1]:
        raise SystemExit("the patterns are built for AVX-512 (bench/tile_pattern.cpp)")
    path = os.environ.get("VELIMAGE_BENCH_TILE_PATTERN") or str(
        HERE.parent / "build" / "bench" / "bench" / "libvelimage_bench_tile_pattern.so")
    lib = ctypes.CDLL(path)
    run = lib.velimage_bench_tile_pattern
    run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64,
                    ctypes.c_int64, ctypes.c_int, ctypes.c_int]
    run.restype = ctypes.c_int
    label, ours, set_threads = common.route(args.route)
    if args.threads:
        set_threads(args.threads)
    copy = common.Copy(args.threads or None)
    common.print_machine(args.threads or None)
    print(f"- velboxfilter: {label}; patterns: {path}; copy: {copy.kind}\n")

    n, size = args.size, args.box
    image = common.test_image((n, n), np.float32)
    outs = {}

    def out(name):
        return outs.setdefault(name, np.empty_like(image))

    contenders = {"velboxfilter": lambda: ours(image, size, output=out("lib"), mode="nearest"),
                  "copy": lambda: copy(image, out("copy"))}
    works = [0] + [int(k) for k in args.work.split(",") if k]
    for work in works:
        for name, pattern in PATTERNS.items():
            key = f"pattern: {name}" + (f", work {work}" if work else "")

            def call(pattern=pattern, key=key, work=work):
                if run(image.ctypes.data, out(key).ctypes.data, n, n, size, pattern, work) != 0:
                    raise SystemExit(f"{key} refused the case")
            contenders[key] = call

    evict_src = np.ones(32 << 20, np.float32)  # 128 MiB each
    evict_dst = np.empty_like(evict_src)
    quarter = np.ones(image.size // 4, np.float32)
    quarter_out = np.empty_like(quarter)
    conditions = [
        ("evicted", lambda name, f: copy(evict_src, evict_dst)),
        ("after one thread's work", lambda name, f: np.multiply(quarter, 0.5, out=quarter_out)),
        ("back to back", common.same_call_first),
    ]
    print(f"float32 {n}^2, box {size}, nearest. Medians (minima) in ms; / copy: ratio of medians.\n")
    print("| contender | " + " | ".join(c for c, _ in conditions) + " |")
    print("|---|" + "---|" * len(conditions))
    results = {}
    for condition, before in conditions:
        results[condition] = common.round_robin(contenders, args.repeat, before=before)
    for name in contenders:
        cells = []
        for condition, _ in conditions:
            t = results[condition]
            med = float(np.median(t[name]))
            ratio = med / float(np.median(t["copy"]))
            cells.append(f"{med:.3f} ({min(t[name]):.3f}) {ratio:.2f}x")
        print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    common.print_load("after the run")


if __name__ == "__main__":
    main()
