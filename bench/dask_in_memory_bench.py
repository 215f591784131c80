#!/usr/bin/python3
"""velboxfilter.dask on an array in memory beside map_overlap with scipy (run by hand; not a
test).

    PYTHONPATH=python /usr/bin/python3 bench/dask_in_memory_bench.py [--side 8192]
        [--chunk 2048] [--size 15] [--repeat 7]

An side x side uint8 array of random samples, dask.array.from_array with chunks of `chunk`,
box `size` (mode reflect), `.compute()` of:

  ours        velboxfilter.dask.uniform_filter(x, size)
  scipy       x.map_overlap(scipy.ndimage.uniform_filter, depth=size // 2, ...) (dask-image's
              way)
  copy        x.map_blocks(np.copy): what moving the chunks costs without any filter

on Dask's threaded scheduler (the library's calls on all cores; then each on one thread, Dask's
threads being the parallelism) and on a LocalCluster of 2 worker processes on 127.0.0.1 (one thread each, the library's calls limited to one thread).
Medians of `repeat` alternating runs after one warm-up run of each, with the ratio scipy / ours
(target at least 3), the machine and the load average.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as common  # noqa: E402


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def medians(functions, repeat):
    times = {name: [] for name in functions}
    for name, function in functions.items():
        function()  # warm-up
    for _ in range(repeat):
        for name, function in functions.items():
            t = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - t)
    return {name: statistics.median(t) * 1e3 for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--chunk", type=int, default=2048)
    parser.add_argument("--size", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    import dask
    import dask.array as da
    import distributed
    import scipy.ndimage
    import velboxfilter
    import velboxfilter.dask as vdask
    from velboxfilter.dask._cli_compute import LOOPBACK_ONLY

    print(f"machine: {common.machine_line()}; dask {dask.__version__}", flush=True)
    image = np.random.default_rng(1).integers(0, 256, (args.side, args.side), dtype=np.uint8)
    x = da.from_array(image, chunks=args.chunk)
    want = velboxfilter.uniform_filter(image, args.size)
    functions = {
        "ours": lambda: vdask.uniform_filter(x, args.size).compute(),
        "scipy": lambda: x.map_overlap(scipy.ndimage.uniform_filter, depth=args.size // 2,
                                       boundary="none", size=args.size, mode="reflect",
                                       dtype=x.dtype).compute(),
        "copy": lambda: x.map_blocks(np.copy).compute(),
    }

    def report(where):
        equal = np.array_equal(functions["ours"](), want)
        got = medians(functions, args.repeat)
        ratio = got["scipy"] / got["ours"]
        print(f"{args.side}^2 uint8, chunks {args.chunk}, size {args.size}, {where}: ours "
              f"{got['ours']:.1f} ms, map_overlap with scipy {got['scipy']:.1f} ms "
              f"({ratio:.2f}x, target 3: {'met' if ratio >= 3 else 'MISSED'}), "
              f"map_blocks(np.copy) {got['copy']:.1f} ms; output "
              f"{'equal to' if equal else 'DIFFERENT from'} the in-memory call  [{load()}]",
              flush=True)

    with dask.config.set(scheduler="threads"):
        report("threaded scheduler")
        # Dask's threads as the only parallelism: each call on one thread.
        velboxfilter.set_max_threads(1)
        report("threaded scheduler, each library call on one thread")
        velboxfilter.set_max_threads(0)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  **LOOPBACK_ONLY) as cluster, \
            distributed.Client(cluster) as client:
        client.run(velboxfilter.set_max_threads, 1)
        report("2 worker processes")


if __name__ == "__main__":
    main()
