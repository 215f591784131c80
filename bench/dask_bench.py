#!/usr/bin/python3
"""Benchmarks of velboxfilter.dask (run by hand; not a test).

    PYTHONPATH=python /usr/bin/python3 bench/dask_bench.py [--side 32768] [--chunk 4096]
        [--size 15] [--dir DIR] [--keep]

1. Writes a side x side uint8 Zarr store (random samples, the default compressor) under a new
   temporary directory in DIR (default /tmp), after checking the free space.
2. Out of core on a LocalCluster of 2 worker processes (one thread each, each in-memory call
   limited to one thread): filters it into a new Zarr store, with each worker's peak resident
   memory (VmHWM from /proc, reset before the run), and checks sampled chunks of the output
   against the in-memory package on a window with a wider margin than the halo.
3. The same cluster and chunks with map_overlap of scipy.ndimage.uniform_filter per chunk;
   both filters also without writing (the maximum of the result instead); and the same
   pipeline without a filter (a plain copy) and reading alone, to show what the filter costs
   beside the I/O and compression.
4. Chunking overhead on an image that fits in memory: the in-memory package on the whole
   image against velboxfilter.dask on Dask's threaded scheduler, the same number of threads
   (Dask's threads share the process's library threads).
5. Scaling: 1, 2 and 4 worker processes, filter, copy and read, time per pixel.

Prints one line per figure with the machine (nproc, CPU model) and the load average.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import dask
import dask.array as da
import distributed
import scipy.ndimage
import zarr

import velboxfilter
import velboxfilter.dask as vdask
from velboxfilter.dask import chunk
from velboxfilter.dask._cli_compute import LOOPBACK_ONLY


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"nproc {os.cpu_count()}, {model}"


def report(text):
    print(f"{text}  [{load()}]", flush=True)


def make_chunk(block_info=None):
    """Random uint8 samples, seeded by the chunk's place, so that any run writes the same
    image."""
    info = block_info[None]
    shape = info["chunk-shape"]
    seed = [int(s) for s in info["chunk-location"]]
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


def write_input(path, side, chunk_side):
    x = da.map_blocks(make_chunk, chunks=((chunk_side,) * (side // chunk_side),) * 2,
                      dtype=np.uint8, meta=np.empty((0, 0), np.uint8))
    z = zarr.open_array(path, mode="w", shape=(side, side), chunks=(chunk_side, chunk_side),
                        dtype=np.uint8)
    with dask.config.set(scheduler="threads", num_workers=8):
        da.store(x, z, lock=False)
    return z


def du(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path)
               for f in files)


class Workers:
    """A LocalCluster of worker processes with their peak resident memory."""

    def __init__(self, n, memory_limit="2GiB"):
        self.cluster = distributed.LocalCluster(
            n_workers=n, processes=True, threads_per_worker=1, memory_limit=memory_limit,
            **LOOPBACK_ONLY)
        self.client = distributed.Client(self.cluster)
        self.client.wait_for_workers(n, timeout=120)
        self.client.run(chunk.limit_threads, 1)
        self.pids = list(self.client.run(os.getpid).values())

    def reset_peaks(self):
        for pid in self.pids:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM to the current resident size

    def peaks(self):
        result = []
        for pid in self.pids:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        result.append(int(line.split()[1]) * 1024)
        return result

    def run(self, work):
        """Seconds to compute `work` (a dask collection) on the cluster."""
        start = time.perf_counter()
        self.client.compute(work).result()
        return time.perf_counter() - start

    def run_with_tasks(self, work):
        """Seconds to compute `work`, and the workers' compute seconds per kind of task."""
        with distributed.get_task_stream(self.client) as stream:
            seconds = self.run(work)
        kinds = {}
        for task in stream.data:
            kind = distributed.utils.key_split(task["key"])
            for span in task["startstops"]:
                if span["action"] == "compute":
                    kinds[kind] = kinds.get(kind, 0.0) + span["stop"] - span["start"]
        return seconds, kinds

    def close(self):
        self.client.close()
        self.cluster.close()


def filtered(source, size, how):
    x = da.from_zarr(source)
    if how == "velboxfilter":
        return vdask.uniform_filter(x, size, mode="reflect")
    if how == "scipy":
        h = size // 2
        return x.map_overlap(scipy.ndimage.uniform_filter, depth=h, boundary="reflect",
                             size=size, mode="reflect", dtype=x.dtype)
    return x  # "copy": the same pipeline without a filter


def store_work(y, path, like):
    out = zarr.open_array(path, mode="w", shape=y.shape, chunks=like.chunks, dtype=y.dtype,
                          compressor=like.compressor)
    return da.store(y, out, lock=False, compute=False)


def read_work(source):
    return da.from_zarr(source).max()


def check_samples(source, output_path, size, samples=6, margin=64, seed=1):
    """Compares chunks of the output (the four corners and random ones) with the in-memory
    filter of a window reaching `margin` samples beyond each chunk (clipped at the image's
    edges, where the window's edge is the image's)."""
    out = zarr.open_array(output_path, mode="r")
    rows, cols = source.shape
    cr, cc = source.chunks
    nr, nc = -(-rows // cr), -(-cols // cc)
    rng = np.random.default_rng(seed)
    picks = [(0, 0), (0, nc - 1), (nr - 1, 0), (nr - 1, nc - 1)]
    picks += [(int(rng.integers(nr)), int(rng.integers(nc))) for _ in range(samples - 4)]
    for i, j in picks:
        r0, r1 = i * cr, min(rows, (i + 1) * cr)
        c0, c1 = j * cc, min(cols, (j + 1) * cc)
        w0, w1 = max(0, r0 - margin), min(rows, r1 + margin)
        v0, v1 = max(0, c0 - margin), min(cols, c1 + margin)
        window = source[w0:w1, v0:v1]
        want = velboxfilter.uniform_filter(window, size, mode="reflect")
        want = want[r0 - w0:r1 - w0, c0 - v0:c1 - v0]
        if not np.array_equal(out[r0:r1, c0:c1], want):
            raise SystemExit(f"MISMATCH in output chunk {(i, j)}")
    return len(picks)


def in_memory_comparison(side, size, threads):
    """The in-memory package on a whole image against velboxfilter.dask on the threaded
    scheduler, both with `threads` threads."""
    image = np.random.default_rng(0).integers(0, 256, size=(side, side), dtype=np.uint8)
    pixels = image.size
    velboxfilter.set_max_threads(threads)
    velboxfilter.uniform_filter(image, size)  # loads the libraries, warms the pages
    best = min(timed(lambda: velboxfilter.uniform_filter(image, size)) for _ in range(3))
    report(f"in-memory uniform_filter {side}x{side} uint8 size {size}, {threads} threads: "
           f"{best:.3f} s, {best / pixels * 1e9:.2f} ns/pixel")
    # The thread limit is the process's (one TBB pool shared by every call): Dask's threads
    # and the calls' threads together use `threads` cores, as the in-memory call does.
    for chunk_side in (2048, 4096):
        x = da.from_array(image, chunks=chunk_side)
        y = vdask.uniform_filter(x, size)
        with dask.config.set(scheduler="threads", num_workers=threads):
            t = min(timed(lambda: y.compute()) for _ in range(3))
        report(f"velboxfilter.dask threaded scheduler, {threads} threads sharing {threads} "
               f"library threads, chunks {chunk_side}: {t:.3f} s, {t / pixels * 1e9:.2f} "
               f"ns/pixel, {t / best:.2f}x the in-memory time")
    velboxfilter.set_max_threads(0)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=32768)
    parser.add_argument("--chunk", type=int, default=4096)
    parser.add_argument("--size", type=int, default=15)
    parser.add_argument("--fits", type=int, default=16384,
                        help="side of the in-memory comparison's image")
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--workers", default="1,2,4",
                        help="worker counts of the scaling run ('' for none: only the "
                        "in-memory comparison)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()

    pixels = args.side ** 2
    need = 3 * pixels + (1 << 30)
    free = shutil.disk_usage(args.dir).free
    if free < need:
        raise SystemExit(f"{args.dir}: {free / 2**30:.1f} GiB free, the benchmark needs "
                         f"{need / 2**30:.1f} GiB")
    print(f"machine: {machine()}; dask {dask.__version__}, distributed "
          f"{distributed.__version__}, zarr {zarr.__version__}; {args.dir}: "
          f"{free / 2**30:.0f} GiB free", flush=True)
    work = tempfile.mkdtemp(prefix="velboxfilter-dask-bench-", dir=args.dir)
    try:
        source_path = os.path.join(work, "in.zarr")
        t = timed(lambda: write_input(source_path, args.side, args.chunk))
        source = zarr.open_array(source_path, mode="r")
        report(f"input: {args.side}x{args.side} uint8, chunks {args.chunk}, "
               f"{du(source_path) / 2**20:.0f} MiB on disk ({source.compressor.cname} "
               f"compressor), written in {t:.1f} s")

        counts = [int(n) for n in args.workers.split(",")] if args.workers else []
        for n in sorted(set(counts) | {2}, key=lambda n: (n != 2, n)) if counts else []:
            cluster = Workers(n)
            try:
                times = {}
                for how in ("velboxfilter", "scipy", "copy"):
                    if n != 2 and how == "scipy":
                        continue
                    out_path = os.path.join(work, f"out-{how}.zarr")
                    cluster.reset_peaks()
                    times[how] = cluster.run(
                        store_work(filtered(source, args.size, how), out_path, source))
                    peaks = cluster.peaks()
                    report(f"{n} workers, {how:12s} Zarr -> Zarr: {times[how]:.2f} s, "
                           f"{times[how] / pixels * 1e9:.2f} ns/pixel, worker peak RSS "
                           + ", ".join(f"{p / 2**20:.0f} MiB" for p in peaks))
                    if how == "velboxfilter" and n == 2:
                        checked = check_samples(source, out_path, args.size)
                        report(f"output checked on {checked} sampled chunks against the "
                               f"in-memory package: equal")
                    shutil.rmtree(out_path)
                for how in ("velboxfilter", "scipy"):
                    if n != 2 and how == "scipy":
                        continue
                    cluster.reset_peaks()
                    key = f"{how} only"
                    times[key], kinds = cluster.run_with_tasks(
                        filtered(source, args.size, how).max())
                    report(f"{n} workers, {how:12s} Zarr -> max (no output written): "
                           f"{times[key]:.2f} s, {times[key] / pixels * 1e9:.2f} ns/pixel, "
                           f"worker peak RSS "
                           + ", ".join(f"{p / 2**20:.0f} MiB" for p in cluster.peaks()))
                    if n == 2:
                        # The filter tasks' own compute time, summed over the workers; Dask
                        # fuses each with the per-chunk maximum that follows it (chunk_max).
                        times[f"{how} tasks"] = kinds.get("chunk_max", float("nan"))
                        report("  compute time per kind of task, summed over the workers: "
                               + ", ".join(f"{k} {v:.2f} s" for k, v in
                                           sorted(kinds.items(), key=lambda kv: -kv[1])[:5]))
                times["read"] = cluster.run(read_work(source))
                report(f"{n} workers, read alone: {times['read']:.2f} s, "
                       f"{times['read'] / pixels * 1e9:.2f} ns/pixel")
                if "scipy" in times:
                    report(f"{n} workers: scipy per chunk / velboxfilter = "
                           f"{times['scipy'] / times['velboxfilter']:.2f}x Zarr -> Zarr, "
                           f"{times['scipy only'] / times['velboxfilter only']:.2f}x without "
                           f"writing, {times['scipy tasks'] / times['velboxfilter tasks']:.2f}x "
                           f"the filter tasks (fused with the maximum)")
            finally:
                cluster.close()

        in_memory_comparison(args.fits, args.size, 2)
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
