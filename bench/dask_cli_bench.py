#!/usr/bin/python3
"""Benchmark of the Dask command line, Zarr to Zarr (run by hand; not a test).

    PYTHONPATH=python /usr/bin/python3 bench/dask_cli_bench.py [--side 24576] [--chunk 2048]
        [--size 15] [--workers 1,2,4,8] [--repeat 2] [--dir /tmp] [--library-threads N|share]

Writes a side x side uint8 Zarr store of random samples (Zarr's default compressor, Blosc
with lz4) in a new temporary directory under DIR, and for each number of worker processes
starts one dask.distributed LocalCluster on 127.0.0.1 (one thread per worker) on which it
times, alternately and `repeat` times each, end to end:

  cli      python3 -m velboxfilter.dask IN OUT --size S --scheduler ADDRESS (its main(), in
           this process, on the same cluster)
  copy     da.from_zarr(IN).to_zarr(OUT): the same chunks and codec, no filter
  scipy    da.from_zarr(IN).map_overlap(scipy.ndimage.uniform_filter, depth=S // 2,
           boundary='reflect').to_zarr(OUT)

  cli-size-1  the command line with a box of one sample: its pipeline without the filter

Each worker's in-memory calls are limited to one thread (--library-threads N: to N; share:
to the worker's share of the cores, nproc // workers, as the command line's own cluster,
--workers N, gives them). The copy and scipy's filter run one thread per worker either way.

It prints the best time of each with the ratios cli / copy (target at most 1.3) and scipy /
cli (target at least 3). One output is checked against the in-memory package on sampled
windows. The store and every output are removed at the end. Prints the CPU, nproc and the load
average with every figure.
"""

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as common  # noqa: E402


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def make_store(path, side, chunk):
    import zarr
    z = zarr.open_array(path, mode="w", shape=(side, side), chunks=(chunk, chunk),
                        dtype=np.uint8)
    rng = np.random.default_rng(1)
    for r in range(0, side, chunk):
        z[r:r + chunk] = rng.integers(0, 256, size=(min(chunk, side - r), side),
                                      dtype=np.uint8)
    return z


def check(source_path, out_path, size, samples=4):
    """The output against the in-memory package on windows wider than the halo."""
    import zarr
    import velboxfilter
    src, out = zarr.open_array(source_path, mode="r"), zarr.open_array(out_path, mode="r")
    side = src.shape[0]
    rng = np.random.default_rng(7)
    margin = size
    for _ in range(samples):
        r, c = (int(v) for v in rng.integers(0, side - 512, size=2))
        r0, c0 = max(0, r - margin), max(0, c - margin)
        r1, c1 = min(side, r + 512 + margin), min(side, c + 512 + margin)
        want = velboxfilter.uniform_filter(src[r0:r1, c0:c1], size)
        got = out[r:r + 512, c:c + 512]
        if not np.array_equal(got, want[r - r0:r - r0 + 512, c - c0:c - c0 + 512]):
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=24576)
    parser.add_argument("--chunk", type=int, default=2048)
    parser.add_argument("--size", type=int, default=15)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--library-threads", default="1")
    args = parser.parse_args()
    workers = [int(w) for w in args.workers.split(",")]
    if max(workers) > 8:
        sys.exit("at most 8 workers on this shared machine")

    import dask.array as da
    import distributed
    import scipy.ndimage
    import zarr
    from velboxfilter.dask import __main__ as cli
    from velboxfilter.dask import _cli_compute
    from velboxfilter.dask import chunk as vchunk

    need = 3 * args.side * args.side + (64 << 20)
    if shutil.disk_usage(args.dir).free < need:
        sys.exit(f"not enough free space in {args.dir} ({need >> 20} MiB needed)")
    print(f"machine: {common.machine_line()}; dask {__import__('dask').__version__}, zarr {zarr.__version__}",
          flush=True)
    work = tempfile.mkdtemp(prefix="velboxfilter-cli-bench-", dir=args.dir)
    try:
        source = os.path.join(work, "in.zarr")
        t = time.perf_counter()
        z = make_store(source, args.side, args.chunk)
        print(f"store: {args.side}^2 uint8, chunks {args.chunk}^2, {z.compressor}, "
              f"written in {time.perf_counter() - t:.1f} s  [{load()}]", flush=True)
        pixels = args.side * args.side
        results = []
        for n in workers:
            cluster = distributed.LocalCluster(
                n_workers=n, threads_per_worker=1, processes=True,
                **_cli_compute.LOOPBACK_ONLY)
            client = distributed.Client(cluster)
            try:
                threads = (max(1, (os.cpu_count() or 1) // n) if args.library_threads == "share"
                           else int(args.library_threads))
                client.run(vchunk.limit_threads, threads)
                print(f"  {n} workers, one thread each, in-memory calls limited to {threads} "
                      f"threads", flush=True)

                def run_cli(out):
                    with contextlib.redirect_stdout(io.StringIO()):
                        status = cli.main([source, out, "--size", str(args.size),
                                           "--scheduler", cluster.scheduler_address])
                    if status != 0:
                        raise RuntimeError(f"the command line failed with status {status}")

                def run_cli_size1(out):
                    # The same pipeline with a box of one sample: what it costs without the
                    # filter (its tasks still go through the in-memory call).
                    with contextlib.redirect_stdout(io.StringIO()):
                        status = cli.main([source, out, "--size", "1",
                                           "--scheduler", cluster.scheduler_address])
                    if status != 0:
                        raise RuntimeError(f"the command line failed with status {status}")

                def run_copy(out):
                    da.from_zarr(source, inline_array=True).to_zarr(
                        out, compressor=z.compressor, compute=True)

                def run_scipy(out):
                    x = da.from_zarr(source, inline_array=True)
                    y = x.map_overlap(scipy.ndimage.uniform_filter, depth=args.size // 2,
                                      boundary="reflect", size=args.size, dtype=x.dtype)
                    y.to_zarr(out, compressor=z.compressor, compute=True)

                best = {}
                for k in range(args.repeat):
                    for name, function in (("cli", run_cli), ("cli-size-1", run_cli_size1),
                                           ("copy", run_copy), ("scipy", run_scipy)):
                        out = os.path.join(work, f"{name}.zarr")
                        shutil.rmtree(out, ignore_errors=True)
                        t = time.perf_counter()
                        function(out)
                        elapsed = time.perf_counter() - t
                        best[name] = min(best.get(name, elapsed), elapsed)
                        print(f"  {n} workers, {name}: {elapsed:.2f} s, "
                              f"{elapsed / pixels * 1e9:.2f} ns/pixel  [{load()}]", flush=True)
                        if name == "cli" and k == 0:
                            print(f"  output checked against the in-memory package: "
                                  f"{'equal' if check(source, out, args.size) else 'DIFFERENT'}",
                                  flush=True)
                        shutil.rmtree(out, ignore_errors=True)
                results.append((n, best))
            finally:
                client.close()
                cluster.close()
        print(f"\nbest of {args.repeat}, {args.side}^2 uint8, box {args.size}, chunks "
              f"{args.chunk}^2, {z.compressor.cname if z.compressor else 'no'} codec  "
              f"[{load()}]")
        print("| workers | cli s | cli, size 1 s | copy s | scipy map_overlap s "
              "| cli / copy (<= 1.3) | scipy / cli (>= 3) | cli size 1 / copy |")
        print("|---|---|---|---|---|---|---|---|")
        for n, best in results:
            a, b = best["cli"] / best["copy"], best["scipy"] / best["cli"]
            c = best["cli-size-1"] / best["copy"]
            print(f"| {n} | {best['cli']:.2f} | {best['cli-size-1']:.2f} | {best['copy']:.2f} | "
                  f"{best['scipy']:.2f} | {a:.2f} {'met' if a <= 1.3 else 'MISSED'} | "
                  f"{b:.2f} {'met' if b >= 3 else 'MISSED'} | {c:.2f} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
