#!/usr/bin/python3
"""A Halide peer of the box filter: separable sums scheduled by hand, with a search over the
schedule space that keeps the best three.

The algorithm, for a box of `size` on a 2-D image with the edge repeated (mode 'nearest'):

    column sums   col(x, y) = in(x, y - r) + ... + in(x, y - r + size - 1)
    row sums      total(x, y) = col(x - r, y) + ... + col(x - r + size - 1, y)
    mean          uint8: (total + area // 2) // area;  reals: total * (1 / area)

with r = size // 2 and sums in a wider type (uint8 -> uint16 while size * size * 255 fits,
else uint32; float32 and float64 in their own type, as an engineer tuning for speed would).
Each pass is either "direct" (size - 1 additions of shifted rows or columns) or "doubling":
sums of 2, 4, 8, ... neighbours built from each other and combined by the bits of `size`
(about 2 log2(size) additions). The schedule, kept apart from the algorithm, chooses:

    strip     rows per parallel task
    tile      columns per tile inside a strip (0: the whole row)
    vector    multiple of the natural vector width of the sum type for this CPU
    vertical  direct, or doubling with sliding line buffers (each partial sum of the column
              pass is stored per tile and computed one row at a time as the rows advance, so a
              row of it is computed once and kept in a folded buffer of a few rows)
    horizontal direct, or doubling in row buffers

Everything is JIT-compiled for this CPU (Debian's python3-halide, which targets AVX-512 here).

    bench/halide_peer.py [--shape 4096] [--size 15] [--dtypes uint8,float32,float64]
                         [--repeat 7] [--save FILE] [--threads N]

prints every schedule tried (checked against scipy.ndimage.uniform_filter and, for uint8, the
library's rounding) and the best three per type. Other benchmarks import build() and search().
"""
import argparse
import itertools
import json
import os
import statistics
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402
import halide as hl  # noqa: E402

import bench_common as common  # noqa: E402


@dataclass(frozen=True)
class Schedule:
    vertical: str     # "direct" or "doubling"
    horizontal: str   # "direct" or "doubling"
    strip: int        # rows per parallel task
    tile: int         # columns per tile, 0 for whole rows
    vector: int       # multiple of the natural vector width

    def label(self):
        tile = "row" if self.tile == 0 else str(self.tile)
        return (f"v={self.vertical} h={self.horizontal} strip={self.strip} tile={tile} "
                f"vec=x{self.vector}")


def schedule_space():
    """Every schedule the search may try."""
    for vertical, horizontal, strip, tile, vector in itertools.product(
            ("direct", "doubling"), ("direct", "doubling"), (8, 16, 32, 64, 256), (0, 512),
            (1, 2)):
        yield Schedule(vertical, horizontal, strip, tile, vector)


def sum_type(dtype, size):
    if dtype == np.uint8:
        return hl.UInt(16) if size * size * 255 < 65536 else hl.UInt(32)
    if dtype == np.float32:
        return hl.Float(32)
    if dtype == np.float64:
        return hl.Float(64)
    raise ValueError(f"no Halide peer for {dtype}")


def element_type(dtype):
    return {np.dtype(np.uint8): hl.UInt(8), np.dtype(np.float32): hl.Float(32),
            np.dtype(np.float64): hl.Float(64)}[np.dtype(dtype)]


def natural_lanes(t):
    """Lanes of one vector of type t for this CPU's widest vectors."""
    target = hl.get_jit_target_from_environment()
    width = 64 if target.has_feature(hl.TargetFeature.AVX512) else 32
    return max(1, width // (t.bits() // 8))


def _window(f, size, shift, along_y, doubling):
    """The sum of `size` neighbours of f, starting `shift` before each point, along y or x:
    (expression, partial-sum Funcs to schedule, empty for the direct form)."""
    x, y = hl.Var("x"), hl.Var("y")

    def at(g, offset):
        return g[x, y + offset] if along_y else g[x + offset, y]

    if not doubling:
        e = at(f, -shift)
        for k in range(1, size):
            e = e + at(f, k - shift)
        return e, []
    # Sums of 2^k neighbours: p[k](x, y) = p[k-1](x, y) + p[k-1](x, y + 2^(k-1)).
    parts = [f]
    span = 1
    while span * 2 <= size:
        prev = parts[-1]
        p = hl.Func(f"{'v' if along_y else 'h'}sum{span * 2}")
        p[x, y] = at(prev, 0) + at(prev, span)
        parts.append(p)
        span *= 2
    # Combined by the bits of size, largest first.
    e = None
    offset = -shift
    for k in range(len(parts) - 1, -1, -1):
        if size & (1 << k):
            term = at(parts[k], offset)
            e = term if e is None else e + term
            offset += 1 << k
    return e, parts[1:]


def build(dtype, size, schedule):
    """A compiled pipeline: run(src, dst) filters the 2-D C-ordered array src into dst."""
    dtype = np.dtype(dtype)
    acc = sum_type(dtype, size)
    src = hl.ImageParam(element_type(dtype), 2, "src")
    x, y = hl.Var("x"), hl.Var("y")
    clamped = hl.BoundaryConditions.repeat_edge(src)
    widened = hl.Func("widened")
    widened[x, y] = hl.cast(acc, clamped[x, y])
    r = size // 2

    col = hl.Func("col")
    e, vparts = _window(widened, size, r, True, schedule.vertical == "doubling")
    col[x, y] = e
    total = hl.Func("total")
    e, hparts = _window(col, size, r, False, schedule.horizontal == "doubling")
    total[x, y] = e
    out = hl.Func("out")
    area = size * size
    if dtype == np.uint8:
        out[x, y] = hl.cast(hl.UInt(8), (total[x, y] + (area // 2)) // area)
    else:
        scale = hl.f64(1.0 / area) if acc.bits() == 64 else hl.f32(1.0 / area)
        out[x, y] = hl.cast(element_type(dtype), total[x, y] * scale)

    lanes = natural_lanes(acc) * schedule.vector
    out_lanes = natural_lanes(element_type(dtype)) * schedule.vector
    ys, yi, xo, xi = hl.Var("ys"), hl.Var("yi"), hl.Var("xo"), hl.Var("xi")
    out.split(y, ys, yi, schedule.strip, hl.TailStrategy.GuardWithIf)
    if schedule.tile:
        out.split(x, xo, xi, schedule.tile, hl.TailStrategy.GuardWithIf)
        out.reorder(xi, yi, xo, ys)
        outer, inner_x = xo, xi
    else:
        out.reorder(x, yi, ys)
        outer, inner_x = ys, x
    out.vectorize(inner_x, min(out_lanes, lanes) if dtype == np.uint8 else out_lanes,
                  hl.TailStrategy.GuardWithIf)
    out.parallel(ys)
    # The row pass reads col at size shifts: one row of col per output row, vectorised.
    col.compute_at(out, yi).vectorize(x, lanes, hl.TailStrategy.GuardWithIf)
    for p in hparts:
        p.compute_at(out, yi).vectorize(x, lanes, hl.TailStrategy.GuardWithIf)
    # The column pass's partial sums slide down the rows of a tile: stored per tile (or per
    # strip), computed per row, so each of their rows is computed once.
    for p in vparts:
        p.store_at(out, outer).compute_at(out, yi).vectorize(x, lanes,
                                                             hl.TailStrategy.GuardWithIf)
    widened.compute_inline()

    target = hl.get_jit_target_from_environment()
    out.compile_jit(target)

    def run(source, dest):
        # Halide's first dimension is the fastest-varying one: the transposed views.
        src.set(hl.Buffer(source.T))
        out.realize(hl.Buffer(dest.T))

    return run


def reference(image, size):
    """scipy's result in double precision, and for uint8 the exact box mean rounded half up,
    from integer sums (scipy's own uint8 result is truncated after each of its two passes)."""
    from scipy import ndimage
    expected = ndimage.uniform_filter(image.astype(np.float64), size, mode="nearest")
    if image.dtype != np.uint8:
        return expected, None
    r = size // 2
    padded = np.pad(image.astype(np.int64), r, mode="edge")
    table = np.zeros((padded.shape[0] + 1, padded.shape[1] + 1), np.int64)
    table[1:, 1:] = padded.cumsum(0).cumsum(1)
    h, w = image.shape
    s = (table[size:size + h, size:size + w] - table[:h, size:size + w]
         - table[size:size + h, :w] + table[:h, :w])
    area = size * size
    return expected, ((s + area // 2) // area).astype(np.uint8)


def check(run, image, size, expected):
    """None if run's result matches, else a description of how it differs."""
    scipy_result, exact = expected
    out = np.empty_like(image)
    run(image, out)
    d = float(np.max(np.abs(out.astype(np.float64) - scipy_result)))
    if exact is not None:
        if not np.array_equal(out, exact):
            return f"{np.count_nonzero(out != exact)} pixels differ from the exact rounded mean"
        return None if d <= 0.5 + 1e-9 else f"differs from scipy's mean by {d:g}"
    tol = 1e-5 if image.dtype == np.float32 else 1e-12
    return None if d <= tol else f"differs from scipy by {d:g}"


def search(dtype, size, shape, repeat=5, schedules=None, log=print, image=None):
    """Tries every schedule on an image of `shape`, checks it and times the valid ones round
    robin; returns [(min_ms, median_ms, Schedule)] of the best three by median."""
    if image is None:
        image = common.test_image(shape, dtype)
    expected = reference(image, size)
    out = np.empty_like(image)
    contenders = []
    for schedule in schedules or schedule_space():
        start = time.perf_counter()
        try:
            run = build(dtype, size, schedule)
        except Exception as error:  # a schedule Halide refuses is skipped, and said so
            log(f"  {schedule.label()}: refused by Halide ({error})")
            continue
        problem = check(run, image, size, expected)
        compile_s = time.perf_counter() - start
        if problem:
            log(f"  {schedule.label()}: WRONG, {problem}")
            continue
        contenders.append((schedule, run))
        log(f"  {schedule.label()}: checked (compiled in {compile_s:.1f} s)")
    times = common.round_robin({s: (lambda run=run: run(image, out)) for s, run in contenders},
                               repeat)
    ranked = sorted(((statistics.median(t), min(t), s) for s, t in times.items()),
                    key=lambda item: item[0])
    for median, best, s in ranked:
        log(f"  {s.label()}: median {median:.3f} ms, min {best:.3f} ms")
    return [(best, median, s) for median, best, s in ranked[:3]]


def load_best(path, dtype, size, shape):
    """The best schedules saved by --save for this type and box: those searched on this shape,
    else those of another shape (a schedule does not depend on the image size), or None."""
    try:
        saved = json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None
    prefix = f"{np.dtype(dtype).name} {size} "
    key = f"{prefix}{shape[0]}x{shape[1]}"
    if key not in saved:
        key = next((k for k in saved if k.startswith(prefix)), None)
        if key is None:
            return None
    return [Schedule(**s) for s in saved[key]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", type=int, default=4096)
    parser.add_argument("--size", type=int, default=15)
    parser.add_argument("--dtypes", default="uint8,float32,float64")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--save", help="JSON file for the best three schedules of each type")
    args = parser.parse_args()
    common.print_machine()
    shape = (args.shape, args.shape)
    saved = {}
    if args.save and Path(args.save).exists():
        saved = json.loads(Path(args.save).read_text())
    print(f"\nHalide {args.shape}^2, size {args.size}, mode nearest, "
          f"threads {os.environ.get('HL_NUM_THREADS', 'all')}\n")
    for name in args.dtypes.split(","):
        dtype = np.dtype(name)
        print(f"{name}:")
        best = search(dtype, args.size, shape, args.repeat)
        print(f"\n| {name} best three | median ms | min ms |\n|---|---|---|")
        for t_min, t_median, s in best:
            print(f"| {s.label()} | {t_median:.3f} | {t_min:.3f} |")
        print()
        saved[f"{name} {args.size} {shape[0]}x{shape[1]}"] = [asdict(s) for _, _, s in best]
    if args.save:
        Path(args.save).write_text(json.dumps(saved, indent=1))
    common.print_load("after the run")


if __name__ == "__main__":
    main()
