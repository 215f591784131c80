#!/usr/bin/python3
"""Boxes far larger than the image, and boxes at the edge of integer exactness: time against a
small box, and the peak extra memory of a call.

    bench/large_boxes.py [--repeat 5] [--timeout 30] [--memory-limit-gib 2]

Cases (all threads, preallocated outputs):
  512^2 uint8, size 10001, each mode  targets: at most 2x the time of size 15, at most 64 MiB
                                      of extra memory
  1000^2 uint32 at full range, size 1448 (mode reflect)   target: at most 2x the time of 15

Each case runs in a fresh interpreter, so that its memory figure is its own: the peak resident
size (VmHWM of /proc/self/status) after one call of the large box, less the peak before it
(after the imports, the arrays and a small call that starts the threads). tracemalloc would see
none of it: the libraries allocate in C. The child's address space is limited to what it has
plus --memory-limit-gib, so a call that wants far more fails with a memory error instead of
taking the machine's memory, and a child that runs past --timeout is stopped; both are
reported. Then the two sizes are timed alternately in the same process (medians in ms).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

MODES = ("reflect", "constant", "nearest", "mirror", "wrap")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(case):
    """Runs one case and prints one JSON line per result, flushed at once, so that a parent
    that stops a slow child still has what came before."""
    _, uniform_filter, _ = common.route(case["route"])
    dtype = np.dtype(case["dtype"])
    shape = tuple(case["shape"])
    if case["full_range"]:
        image = np.full(shape, np.iinfo(dtype).max, dtype)
        image[::2, 1::2] = 0  # not constant, still near the largest sums
    else:
        image = common.test_image(shape, dtype)
    out = np.empty_like(image)
    mode, small, large = case["mode"], case["small"], case["large"]

    def call(size):
        uniform_filter(image, size, output=out, mode=mode)

    def emit(**fields):
        print(json.dumps(fields), flush=True)

    call(3)  # threads and their workspaces exist from here on
    before = status_kib("VmHWM")
    limit = status_kib("VmSize") * 1024 + int(case["memory_limit_gib"] * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    start = time.perf_counter()
    why_not = common.attempt(lambda: call(large))
    first_ms = (time.perf_counter() - start) * 1e3
    extra_mib = (status_kib("VmHWM") - before) / 1024
    emit(kind="first", ms=first_ms, extra_mib=extra_mib, error=why_not)
    if why_not:
        return
    times = common.round_robin({"small": lambda: call(small), "large": lambda: call(large)},
                               case["repeat"])
    emit(kind="times", small=times["small"], large=times["large"])


def run_case(case, timeout):
    """The child's results for case: (first, times) with None for what it did not reach."""
    cmd = [sys.executable, __file__, "--child", json.dumps(case)]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        output, stopped = done.stdout, False
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip().splitlines()[-1])
    except subprocess.TimeoutExpired as expired:
        output, stopped = (expired.stdout or b"").decode() if isinstance(
            expired.stdout, bytes) else (expired.stdout or ""), True
    results = {}
    for line in output.splitlines():
        if line.startswith("{"):
            entry = json.loads(line)
            results[entry["kind"]] = entry
    return results.get("first"), results.get("times"), stopped


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--memory-limit-gib", type=float, default=2.0)
    parser.add_argument("--child")
    common.add_route_argument(parser)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    common.print_machine()
    print(f"- velboxfilter: {common.route(args.route)[0]}")
    print(f"- Each case in a fresh interpreter, stopped after {args.timeout:g} s, address space "
          f"limited to its own plus {args.memory_limit_gib:g} GiB\n")
    cases = [dict(dtype="uint8", shape=[512, 512], full_range=False, mode=m, small=15,
                  large=10001) for m in MODES]
    cases.append(dict(dtype="uint32", shape=[1000, 1000], full_range=True, mode="reflect",
                      small=15, large=1448))
    print("| case | size 15 ms | large box ms | ratio (<= 2) | extra memory of the large box "
          "(<= 64 MiB) |")
    print("|---|---|---|---|---|")
    for case in cases:
        case.update(repeat=args.repeat, memory_limit_gib=args.memory_limit_gib,
                    route=args.route)
        name = (f"{case['shape'][0]}x{case['shape'][1]} {case['dtype']}"
                f"{' full range' if case['full_range'] else ''} size {case['large']} "
                f"{case['mode']}")
        try:
            first, times, stopped = run_case(case, args.timeout)
        except RuntimeError as error:
            print(f"| {name} | - | - | - | failed: {error} |")
            continue
        if first is None:
            print(f"| {name} | - | over {args.timeout:g} s (stopped) | NOT met | - |")
            continue
        if first["error"]:
            print(f"| {name} | - | refused after {first['ms']:.0f} ms: {first['error']} | "
                  f"NOT met | more than the {args.memory_limit_gib:g} GiB allowed |")
            continue
        memory = (f"{first['extra_mib']:.1f} MiB "
                  f"{'met' if first['extra_mib'] <= 64 else 'NOT met'}")
        if times is None:
            print(f"| {name} | - | {first['ms']:.1f} (first call; the rest stopped after "
                  f"{args.timeout:g} s) | NOT met | {memory} |")
            continue
        small, large = float(np.median(times["small"])), float(np.median(times["large"]))
        ratio = large / small
        print(f"| {name} | {small:.2f} | {large:.2f} | {ratio:.2f} "
              f"{'met' if ratio <= 2 else 'NOT met'} | {memory} |")
    print()
    common.print_load("after the run")


if __name__ == "__main__":
    main()
