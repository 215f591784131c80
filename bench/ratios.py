#!/usr/bin/python3
"""Turns the JSON output of velboxfilter_bench into Markdown tables.

Main table, per <case>/<type>: the library's elements/s and bytes/s at its median, the spread of
its repetitions, and the library's median time over the median of each other kernel:
  floor          same-traffic floor over the library's own 2-D cut (the figure with a target);
  floor_columns  the floor over whole columns (no 2-D cut);
  floor_stream   the floor over the library's cut with non-temporal stores;
  columns        the library's own piece kernel over whole columns;
  scalar         the one-element-at-a-time level.
A ratio above 1 means the library is slower than that kernel. The verdict on the case's target
(carried in the benchmark label, e.g. "floor<=1.10") uses the ratio of medians; the ratio of
the fastest repetitions is printed beside it because other work on the machine slows
repetitions at random and the fastest are the least disturbed.

Then, for stacks of many planes, the time per plane of each kernel; and with --one-core FILE
(the same benchmark run as a process confined to one core with taskset), every case of FILE
beside the same case in RESULTS, where one thread means tbb::global_control in a process that
may use every core.

    ratios.py RESULTS.json [--one-core CORE.json] [--no-header]
"""
import json
import statistics
import sys

TYPE_ORDER = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "real32", "real64"]


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}  # (case, type) -> kernel -> list of (real_time, items/s, bytes/s, label)
    order = {}  # (case, type) -> registration order, whatever order the repetitions ran in
    planes = {}  # case -> planes per call
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            if b.get("error_occurred"):
                print(f"error in {b['name']}: {b.get('error_message', '?')}", file=sys.stderr)
            continue
        parts = b["run_name"].split("/")
        case, type_, kernel = parts[0], parts[1], parts[2]
        key = (case, type_)
        planes[case] = b.get("planes", 1)
        if key not in runs:
            runs[key] = {}
        order[key] = min(order.get(key, b.get("family_index", 0)), b.get("family_index", 0))
        runs[key].setdefault(kernel, []).append(
            (b["real_time"], b.get("items_per_second", 0.0), b.get("bytes_per_second", 0.0),
             b.get("label", "")))
    return doc.get("context", {}), runs, order, planes


def median_time(samples):
    return statistics.median(s[0] for s in samples)


def check(target, lib_floor, lib_scalar):
    if not target:
        return ""
    which, bound = target.split("<=")
    ratio = lib_floor if which == "floor" else lib_scalar
    if ratio is None:
        return f"{target}: no data"
    return f"{which} ≤ {bound}: " + ("met" if ratio <= float(bound) else "**NOT met**")


KERNELS = ["floor", "floor_columns", "floor_stream", "columns", "scalar"]


def fmt(r, digits=2):
    return "–" if r is None else f"{r:.{digits}f}"


def ratio(k, a, b):
    return median_time(k[a]) / median_time(k[b]) if a in k and b in k else None


def ordered_keys(runs, order):
    cases = list(dict.fromkeys(case for case, _ in sorted(order, key=order.get)))
    return [(case, t) for case in cases for t in TYPE_ORDER if (case, t) in runs]


def main_table(runs, order):
    print("| case | type | library Melem/s | library GB/s | spread | lib/floor | lib/floor_columns "
          "| lib/floor_stream | lib/columns | lib/scalar | lib/floor (fastest) | target |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    met = unmet = 0
    for case, type_ in ordered_keys(runs, order):
        k = runs[(case, type_)]
        if "library" not in k:
            continue
        lib = k["library"]
        t_lib = median_time(lib)
        mid = min(lib, key=lambda s: abs(s[0] - t_lib))
        spread = (max(s[0] for s in lib) - min(s[0] for s in lib)) / t_lib
        r = {name: ratio(k, "library", name) for name in KERNELS}
        fastest = (min(s[0] for s in lib) / min(s[0] for s in k["floor"])
                   if "floor" in k else None)
        verdict = check(lib[0][3], r["floor"], r["scalar"])
        met += verdict.endswith(" met")
        unmet += verdict.endswith("NOT met**")
        print(f"| {case} | {type_} | {mid[1] / 1e6:.0f} | {mid[2] / 1e9:.1f} | "
              f"{100 * spread:.0f}% | " + " | ".join(fmt(r[n]) for n in KERNELS) +
              f" | {fmt(fastest)} | {verdict} |")
    print()
    print(f"targets: {met} met, {unmet} not met (ratios of medians over "
          f"{max(len(v) for k in runs.values() for v in k.values())} repetitions; spread = "
          f"(max - min) / median of the library's repetitions)")


def per_plane_table(runs, order, planes):
    keys = [key for key in ordered_keys(runs, order) if planes.get(key[0], 1) >= 64]
    if not keys:
        return
    names = ["library", "columns", "floor", "floor_columns", "scalar"]
    print()
    print("Stacks of small planes, microseconds per plane (median time / planes):")
    print()
    print("| case | type | planes | " + " | ".join(f"{n} µs" for n in names) + " |")
    print("|---|---|---:|" + "---:|" * len(names))
    for case, type_ in keys:
        k = runs[(case, type_)]
        n = planes[case]
        cells = [fmt(median_time(k[name]) / n, 2) if name in k else "–" for name in names]
        print(f"| {case} | {type_} | {n:.0f} | " + " | ".join(cells) + " |")


def one_core_table(runs, order, core_runs):
    print()
    print("One thread two ways: tbb::global_control(1) in a process that may use every core "
          "(as in the table above) and a process confined to one core with taskset, "
          "median microseconds:")
    print()
    print("| case | type | kernel | global_control µs | one-core process µs "
          "| global_control / one-core |")
    print("|---|---|---|---:|---:|---:|")
    for case, type_ in ordered_keys(runs, order):
        a, b = runs[(case, type_)], core_runs.get((case, type_))
        if not b:
            continue
        for name in ["library", "columns", "floor", "floor_columns"]:
            if name in a and name in b:
                ta, tb = median_time(a[name]), median_time(b[name])
                print(f"| {case} | {type_} | {name} | {ta:.1f} | {tb:.1f} | {ta / tb:.2f} |")


def main():
    argv = sys.argv[1:]
    core_path = None
    if "--one-core" in argv:
        i = argv.index("--one-core")
        core_path = argv[i + 1]
        del argv[i:i + 2]
    args = [a for a in argv if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    context, runs, order, planes = load(args[0])
    if "--no-header" not in argv:
        print(f"kernel level: {context.get('kernel_level', '?')}, floor level: "
              f"{context.get('floor_level', '?')}, TBB threads (all): "
              f"{context.get('tbb_threads', '?')}, CPUs: {context.get('num_cpus', '?')}")
        print()
    main_table(runs, order)
    per_plane_table(runs, order, planes)
    if core_path:
        _, core_runs, _, _ = load(core_path)
        one_core_table(runs, order, core_runs)


if __name__ == "__main__":
    main()
