#!/usr/bin/python3
"""The n-dimensional drop-ins beside their peers, and velboxfilter.dask beside map_overlap.

    PYTHONPATH=python /usr/bin/python3 bench/python_nd_peers.py [--repeat K] [--quick]

Cases (medians of K alternating repetitions, milliseconds, all threads):
  1. uniform_filter of a 512^3 float32 volume, size 5, against scipy.ndimage.uniform_filter;
  2. threshold_sauvola of a 4096^2 uint8 image, window 25, against skimage's;
  3. an RGB 4096^2 uint8 image with size (15, 15, 1), against cv2.blur (reflect-101 border,
     velboxfilter's 'mirror');
  4. velboxfilter.dask.uniform_filter of an 8192^2 uint8 array in memory (chunks 2048, size 15)
     against map_overlap of scipy.ndimage.uniform_filter (dask-image's way), on Dask's threaded
     scheduler and on a LocalCluster of 2 worker processes (127.0.0.1).
Prints the machine (nproc, CPU model and flags) and the load average with each figure.
--quick shrinks every case (a check that the script runs, not a measurement).
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

import cv2  # noqa: E402
import dask  # noqa: E402
import dask.array as da  # noqa: E402
import scipy.ndimage  # noqa: E402
import skimage.filters  # noqa: E402

import velboxfilter as vbf  # noqa: E402
import velboxfilter.dask as vdask  # noqa: E402


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def machine():
    model, flags = "unknown CPU", []
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags"):
                flags = [f for f in line.split(":", 1)[1].split()
                         if f in ("avx2", "avx512f", "fma", "sse4_2")]
                break
    return f"nproc {os.cpu_count()}, {model}, flags {' '.join(flags)}"


def timed(function):
    start = time.perf_counter()
    function()
    return (time.perf_counter() - start) * 1e3


def side_by_side(ours, theirs, repeat):
    """Medians of `repeat` alternating runs of each (after one warm-up run of each)."""
    ours(), theirs()
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours))
        b.append(timed(theirs))
    return statistics.median(a), statistics.median(b)


def row(case, ours_ms, peer, peer_ms, target):
    ratio = peer_ms / ours_ms
    verdict = "met" if ratio >= target else "NOT met"
    print(f"| {case} | {ours_ms:.1f} | {peer} {peer_ms:.1f} | {ratio:.1f}x | "
          f">= {target}x {verdict} | {load()} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    quick = args.quick
    rng = np.random.default_rng(0)
    print(f"- {machine()}; velimage {vbf.versions()['velimage']}, scipy {scipy.__version__}, "
          f"skimage {skimage.__version__}, OpenCV {cv2.__version__}, dask {dask.__version__}")
    print("| case | velboxfilter ms | peer ms | ratio | target | load |")
    print("|---|---|---|---|---|---|")

    n = 64 if quick else 512
    volume = rng.random((n, n, n), dtype=np.float32)
    out = np.empty_like(volume)
    ours, theirs = side_by_side(
        lambda: vbf.uniform_filter(volume, 5, output=out),
        lambda: scipy.ndimage.uniform_filter(volume, 5, output=out), max(1, args.repeat // 2))
    row(f"uniform_filter {n}^3 float32, size 5", ours, "scipy", theirs, 1)
    del volume, out

    n = 512 if quick else 4096
    page = rng.integers(0, 256, (n, n), dtype=np.uint8)
    ours, theirs = side_by_side(lambda: vbf.threshold_sauvola(page, 25),
                                lambda: skimage.filters.threshold_sauvola(page, 25),
                                args.repeat)
    row(f"threshold_sauvola {n}^2 uint8, window 25", ours, "skimage", theirs, 20)

    rgb = rng.integers(0, 256, (n, n, 3), dtype=np.uint8)
    ours, theirs = side_by_side(
        lambda: vbf.uniform_filter(rgb, (15, 15, 1), mode="mirror"),
        lambda: cv2.blur(rgb, (15, 15), borderType=cv2.BORDER_REFLECT_101), args.repeat)
    row(f"uniform_filter RGB {n}^2 uint8, size (15, 15, 1)", ours, "cv2.blur", theirs, 1)

    n, c = (2048, 512) if quick else (8192, 2048)
    image = rng.integers(0, 256, (n, n), dtype=np.uint8)
    x = da.from_array(image, chunks=c)

    def ours_dask():
        vdask.uniform_filter(x, 15).compute()

    def scipy_dask():
        x.map_overlap(scipy.ndimage.uniform_filter, depth=7, boundary="none", size=15,
                      mode="reflect", dtype=x.dtype).compute()

    with dask.config.set(scheduler="threads"):
        ours, theirs = side_by_side(ours_dask, scipy_dask, args.repeat)
    row(f"dask {n}^2 uint8 in memory, chunks {c}, size 15, threads", ours, "map_overlap+scipy",
        theirs, 3)
    import distributed
    from velboxfilter.dask._cli_compute import LOOPBACK_ONLY
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  **LOOPBACK_ONLY) as cluster, \
            distributed.Client(cluster) as client:
        client.run(vbf.set_max_threads, 1)
        ours, theirs = side_by_side(ours_dask, scipy_dask, args.repeat)
    row(f"dask {n}^2 uint8 in memory, chunks {c}, size 15, 2 worker processes", ours,
        "map_overlap+scipy", theirs, 3)


if __name__ == "__main__":
    main()
