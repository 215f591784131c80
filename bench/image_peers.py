#!/usr/bin/python3
"""The Python package beside OpenCV and scipy, from the image to the result.

Every case times velboxfilter and a peer alternately, one repetition of each in turn, so that
both see the same machine; figures are medians of the repetitions, in milliseconds, with all
threads (the parallel runtime's default, and OpenCV's). Prints a Markdown table with the ratio
of medians and the target for each case, then the peak extra memory of uniform_filter, measured
in a fresh interpreter.

    bench/image_peers.py [--repeat K] [--scipy-repeat K] [--size N]

Uses Debian's /usr/bin/python3 with python3-numpy, python3-scipy and python3-opencv; the package
is imported from python/ beside this directory, or from PYTHONPATH.
"""
import os
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

import cv2  # noqa: E402
from scipy import ndimage  # noqa: E402

import bench_common as common  # noqa: E402

import velboxfilter as vbf  # noqa: E402


def timed(function):
    start = time.perf_counter()
    function()
    return (time.perf_counter() - start) * 1e3


def side_by_side(ours, peer, repeat, peer_repeat=None):
    """Medians (ms) of `ours` and `peer`, run alternately after one untimed call of each."""
    ours(), peer()
    peer_repeat = repeat if peer_repeat is None else peer_repeat
    ours_ms, peer_ms = [], []
    for i in range(max(repeat, peer_repeat)):
        if i < repeat:
            ours_ms.append(timed(ours))
        if i < peer_repeat:
            peer_ms.append(timed(peer))
    return statistics.median(ours_ms), statistics.median(peer_ms)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} logical CPUs"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


PEAK_PROBE = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {python!r})
    import velboxfilter as vbf

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

    n = {n}
    image = np.empty((n, n), dtype={dtype!r})
    for i in range(0, n, 256):  # in slices, so that no temporary raises the peak
        image[i:i + 256] = np.random.default_rng(i).integers(0, 256, size=image[i:i + 256].shape)
    output = np.zeros_like(image)
    output.fill(1)
    vbf.uniform_filter(image[:64, :64], 15, mode="nearest")   # loads the libraries, starts threads
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:   # resets the peak (VmHWM) to the current RSS
        f.write("5")
    vbf.uniform_filter(image, 15, output=output, mode="nearest")
    print(status("VmHWM") - before, image.nbytes)
""")


def peak_extra_memory(n, dtype):
    """Growth of the peak resident set during one uniform_filter call into a preallocated,
    touched output, in a fresh interpreter: the call's working memory (bytes), and the image's
    size for scale."""
    code = PEAK_PROBE.format(python=str(HERE.parent / "python"), n=n, dtype=dtype)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True)
    grown, image_bytes = (int(v) for v in result.stdout.split())
    return grown, image_bytes


def main():
    parser = common.square_image_arguments(__doc__.split("\n")[0], repeat=11)
    parser.add_argument("--scipy-repeat", type=int, default=3)
    args = parser.parse_args()
    n, repeat = args.size, args.repeat
    rng = np.random.default_rng(20261223)
    image8 = rng.integers(0, 256, size=(n, n), dtype=np.uint8)
    images = {"uint8": image8, "float32": image8.astype(np.float32) / 255,
              "float64": image8.astype(np.float64) / 255}

    print(f"- Machine: {machine()}; load average before: {load()}")
    print(f"- velimage {vbf.versions()['velimage']}, OpenCV {cv2.__version__} "
          f"({cv2.getNumThreads()} threads), scipy {__import__('scipy').__version__}, "
          f"numpy {np.__version__}")
    print(f"- Medians of {repeat} repetitions ({args.scipy_repeat} for scipy), "
          f"measured alternately")
    print()
    print("| case | velboxfilter ms | peer | peer ms | peer / velboxfilter | target | met |")
    print("|---|---:|---|---:|---:|---|---|")

    def row(case, ours_ms, peer_name, peer_ms, target):
        ratio = peer_ms / ours_ms
        print(f"| {case} | {ours_ms:.2f} | {peer_name} | {peer_ms:.2f} | {ratio:.2f}x | "
              f">= {target}x | {'yes' if ratio >= target else 'no'} |", flush=True)
        return ratio

    per_pixel = {}
    for name, image in images.items():
        ours = lambda image=image: vbf.uniform_filter(image, 15, mode="nearest")
        blur = lambda image=image: cv2.blur(image, (15, 15), borderType=cv2.BORDER_REPLICATE)
        ours_ms, cv_ms = side_by_side(ours, blur, repeat)
        per_pixel[name] = ours_ms / image.size
        row(f"uniform_filter {n}x{n} {name}, size 15, nearest", ours_ms, "cv2.blur REPLICATE",
            cv_ms, 2)
        scipy = lambda image=image: ndimage.uniform_filter(image, 15, mode="nearest")
        ours_ms, sp_ms = side_by_side(ours, scipy, repeat, args.scipy_repeat)
        row(f"uniform_filter {n}x{n} {name}, size 15, nearest", ours_ms,
            "scipy uniform_filter", sp_ms, 30)

    sizes = list(range(3, 32, 4))

    def eight_from_one_table():
        table = vbf.integral_image(image8, mode="nearest", pad=15)
        return [table.box_filter(s) for s in sizes]

    def eight_blurs():
        return [cv2.blur(image8, (s, s), borderType=cv2.BORDER_REPLICATE) for s in sizes]

    ours_ms, cv_ms = side_by_side(eight_from_one_table, eight_blurs, repeat)
    row(f"{n}x{n} uint8, sizes 3..31 (8 boxes), one integral_image + 8 box_filter", ours_ms,
        "8 x cv2.blur", cv_ms, 3)

    stack = rng.uniform(0, 1, size=(1000, 64, 64)).astype(np.float32)
    ours_ms, sp_ms = side_by_side(lambda: vbf.uniform_filter(stack, (1, 5, 5)),
                                  lambda: ndimage.uniform_filter(stack, (1, 5, 5)),
                                  repeat, args.scipy_repeat)
    row("1000 planes of 64x64 float32, size (1, 5, 5)", ours_ms, "scipy uniform_filter", sp_ms, 5)
    stack_per_pixel = ours_ms / stack.size

    ours_ms, cv_ms = side_by_side(lambda: vbf.integral_image(image8),
                                  lambda: cv2.integral(image8, sdepth=cv2.CV_64F), repeat)
    row(f"integral_image {n}x{n} uint8 to float64", ours_ms, "cv2.integral CV_64F", cv_ms, 5)

    print()
    ratio = stack_per_pixel / per_pixel["float32"]
    print(f"- Time per pixel, 1000 x 64x64 float32 stack: {stack_per_pixel * 1e6:.3f} ns; "
          f"{n}x{n} float32: {per_pixel['float32'] * 1e6:.3f} ns; ratio {ratio:.2f} "
          f"(target <= 2: {'met' if ratio <= 2 else 'missed'})")
    for dtype in ("uint8", "float32", "float64"):
        grown, image_bytes = peak_extra_memory(n, dtype)
        print(f"- Peak extra memory of uniform_filter {n}x{n} {dtype} into a preallocated "
              f"output: {grown / 2**20:.1f} MiB (the image: {image_bytes / 2**20:.1f} MiB)")
    print(f"- Load average after: {load()}")


if __name__ == "__main__":
    main()
