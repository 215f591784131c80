#!/usr/bin/python3
"""The 2-D box filter at full speed: the package beside the best Halide schedules, a copy of the
same bytes, cv2.blur and scipy, side by side in one run.

    bench/image_speed.py [--repeat 9] [--halide FILE] [--one-thread] [--skip-large]
                         [--dtypes uint8,float32,float64] [--shuffle] [--idle-ms MS]

Cases (size 15, mode 'nearest', preallocated outputs, all threads unless --one-thread):
  4096^2 uint8, float32, float64   targets: at most 0.8x the best Halide time; at most 3x the
                                   copy for uint8 and 2x for the reals
  16384^2 uint8                    target: at most 1.5x the copy
With --one-thread (run it in a fresh process with HL_NUM_THREADS=1, which the script does for
itself unless --no-respawn is given) every contender runs on one thread and the table gives
cycles per pixel at the clock /proc/cpuinfo reports.

The Halide schedules are the best three saved by bench/halide_peer.py --save FILE (default
build/bench-results/halide_best.json); a case without saved schedules is searched here first.
Each repetition runs every contender once, in turn; the table gives medians (and minima) in ms.
With --idle-ms every case is measured twice more, under conditions the same for every
contender: each timed call after an idle pause of MS ms (the process sleeps, and every parallel
runtime's worker threads fall asleep, as after other single-threaded work), and back to back
(each timed call right after an untimed call of the same contender).
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402

DEFAULT_HALIDE = HERE.parent / "build" / "bench-results" / "halide_best.json"


def halide_contenders(dtype, size, shape, saved_path, log):
    import halide_peer as hp
    schedules = hp.load_best(saved_path, dtype, size, shape)
    if schedules is None:
        log(f"(no saved Halide schedules for {np.dtype(dtype).name} {shape}: searching)")
        schedules = [s for _, _, s in hp.search(dtype, size, shape, repeat=3, log=log)]
    return {f"Halide {s.label()}": hp.build(dtype, size, s) for s in schedules}


def measure_case(ours, cv2, ndimage, copy, dtype, shape, size, repeat, halide_path,
                 with_scipy=True, strip=None, shuffle=False, before=None):
    image = common.test_image(shape, dtype)
    outs = {}

    def out(name):
        return outs.setdefault(name, np.empty_like(image))

    contenders = {}
    why_not = common.attempt(lambda: ours(image, size, output=out("lib"), mode="nearest"))
    if why_not is None:
        contenders["velboxfilter"] = lambda: ours(image, size, output=out("lib"), mode="nearest")
    for name, run in halide_contenders(dtype, size, shape, halide_path, print).items():
        contenders[name] = (lambda run=run, name=name: run(image, out(name)))
    if strip is not None and strip.takes(image, size):
        contenders["strip kernel"] = lambda: strip(image, size, out("strip"), "nearest")
    contenders["copy"] = lambda: copy(image, out("copy"))
    contenders["cv2.blur"] = lambda: cv2.blur(image, (size, size), dst=out("cv2"),
                                              borderType=cv2.BORDER_REPLICATE)
    if with_scipy:
        contenders["scipy"] = lambda: ndimage.uniform_filter(image, size, output=out("scipy"),
                                                             mode="nearest")
    times = common.round_robin(contenders, repeat, shuffle=shuffle, before=before)
    # The package's result against the best Halide's: the same box means (exactly, for uint8).
    agreement = ""
    if why_not is None:
        best_h = min((n for n in times if n.startswith("Halide")),
                     key=lambda n: np.median(times[n]))
        d = np.max(np.abs(out("lib").astype(np.float64) - out(best_h).astype(np.float64)))
        agreement = f"largest difference from Halide {d:g}"
        if "strip kernel" in times:
            same = np.array_equal(out("strip"), out("lib"))
            agreement += f"; strip kernel {'identical to' if same else 'DIFFERS from'} the package"
    return times, why_not, agreement


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--halide", default=str(DEFAULT_HALIDE))
    parser.add_argument("--one-thread", action="store_true")
    parser.add_argument("--no-respawn", action="store_true")
    parser.add_argument("--skip-large", action="store_true", help="leave out 16384^2")
    parser.add_argument("--shuffle", action="store_true",
                        help="run each round's contenders in a new order, so that none always "
                             "follows the same one (in the fixed order the package follows "
                             "scipy's long single-threaded run, after which the parallel "
                             "runtime's idle worker threads must be woken)")
    parser.add_argument("--idle-ms", type=float, default=None, metavar="MS",
                        help="also time every case after an idle pause of MS ms before each "
                             "contender's call, and back to back (after an untimed call of "
                             "the same contender)")
    parser.add_argument("--dtypes", default="uint8,float32,float64",
                        help="the element types measured (16384^2 is uint8's)")
    common.add_route_argument(parser)
    args = parser.parse_args()
    if args.one_thread and not args.no_respawn and os.environ.get("HL_NUM_THREADS") != "1":
        env = dict(os.environ, HL_NUM_THREADS="1")
        sys.exit(subprocess.call([sys.executable, __file__, *sys.argv[1:], "--no-respawn"],
                                 env=env))

    import cv2
    from scipy import ndimage
    vbf = common.import_package()
    label, ours, set_threads = common.route(args.route)
    threads = 1 if args.one_thread else os.cpu_count()
    if args.one_thread:
        set_threads(1)
        cv2.setNumThreads(1)
    copy = common.Copy(threads)
    strip = common.StripKernel()
    common.print_machine(threads)
    print(f"- velboxfilter: {label}; libraries {vbf.library_paths()}")
    print(f"- Copy: {copy.kind}")
    print(f"- Round robin: {'a new order each round' if args.shuffle else 'the same order every round'}")
    if args.idle_ms is not None:
        print(f"- Each case also after a {args.idle_ms:g} ms idle pause before every contender's "
              "call, and back to back")
    print()
    size = 15
    wanted = {np.dtype(t) for t in args.dtypes.split(",")}
    cases = [(np.uint8, 4096, 3.0), (np.float32, 4096, 2.0), (np.float64, 4096, 2.0)]
    if not args.skip_large and not args.one_thread:
        cases.append((np.uint8, 16384, 1.5))
    cases = [c for c in cases if np.dtype(c[0]) in wanted]
    ghz = common.cpu_ghz()
    if args.one_thread:
        print(f"One thread; cycles per pixel at {ghz:.2f} GHz (cpu MHz of /proc/cpuinfo).\n")
        print("| case | velboxfilter | strip kernel | best Halide | copy | cv2.blur | scipy |")
        print("|---|---|---|---|---|---|---|")
    else:
        print("Medians (minima) in ms; ratios of medians with their targets.\n")
        print("| case | velboxfilter | strip kernel | best Halide | copy | cv2.blur | scipy | "
              "lib / Halide (<= 0.8) | lib / copy (target) | strip / Halide | strip / copy |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
    notes = []
    conditions = [("", None)]
    if args.idle_ms is not None:
        conditions += [(f", after {args.idle_ms:g} ms idle", common.idle_pause(args.idle_ms)),
                       (", back to back", common.same_call_first)]
    for (dtype, n, copy_target), (condition, before) in (
            (c, k) for c in cases for k in conditions):
        shape = (n, n)
        times, why_not, agreement = measure_case(
            ours, cv2, ndimage, copy, dtype, shape, size, args.repeat, args.halide,
            with_scipy=n <= 4096, strip=strip, shuffle=args.shuffle, before=before)
        name = f"{n}^2 {np.dtype(dtype).name}{condition}"
        halide = {k: v for k, v in times.items() if k.startswith("Halide")}
        best_h = min(halide, key=lambda k: np.median(halide[k]))
        notes.append(f"{name}: best Halide schedule {best_h[7:]}"
                     + (f"; {agreement}" if agreement else ""))

        def med(k):
            return float(np.median(times[k])) if k in times else float("nan")

        def cell(k):
            if k not in times:
                return "not supported" if k == "velboxfilter" else "-"
            if args.one_thread:
                return f"{med(k) * 1e-3 * ghz * 1e9 / (n * n):.2f} c/px ({med(k):.1f} ms)"
            return f"{med(k):.3f} ({min(times[k]):.3f})"

        row = [name, cell("velboxfilter"), cell("strip kernel"), cell(best_h), cell("copy"),
               cell("cv2.blur"), cell("scipy")]
        if not args.one_thread:
            if why_not is None:
                rh, rc = med("velboxfilter") / med(best_h), med("velboxfilter") / med("copy")
                row += [f"{rh:.2f} {'met' if rh <= 0.8 else 'NOT met'}",
                        f"{rc:.2f} (<= {copy_target:g}) {'met' if rc <= copy_target else 'NOT met'}"]
            else:
                row += ["-", "-"]
            if "strip kernel" in times:
                sh, sc = med("strip kernel") / med(best_h), med("strip kernel") / med("copy")
                row += [f"{sh:.2f} {'met' if sh <= 0.8 else 'NOT met'}",
                        f"{sc:.2f} {'met' if sc <= copy_target else 'NOT met'}"]
            else:
                row += ["-", "-"]
        print("| " + " | ".join(row) + " |")
        if why_not:
            notes.append(f"{name}: velboxfilter not supported ({why_not})")
    print()
    for note in notes:
        print(f"- {note}")
    common.print_load("after the run")


if __name__ == "__main__":
    main()
