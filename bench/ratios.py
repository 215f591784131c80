#!/usr/bin/python3
"""Turns the JSON output of velboxfilter_bench into a Markdown table per case and type.

For every <case>/<type> it takes the median real time over the repetitions of each kernel
(library, floor, scalar) and prints library/floor and library/scalar, the library's elements/s
and bytes/s at its median, the spread of its repetitions, and the case's target where it has
one (carried in the benchmark label, e.g. "floor<=1.10"), marked met or NOT met. The verdict
uses the ratio of medians; the ratio of the fastest repetitions is printed beside it because
other work on the machine slows repetitions at random and the fastest are the least disturbed.

    ratios.py RESULTS.json [--no-header]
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
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            if b.get("error_occurred"):
                print(f"error in {b['name']}: {b.get('error_message', '?')}", file=sys.stderr)
            continue
        parts = b["run_name"].split("/")
        case, type_, kernel = parts[0], parts[1], parts[2]
        key = (case, type_)
        if key not in runs:
            runs[key] = {}
        order[key] = min(order.get(key, b.get("family_index", 0)), b.get("family_index", 0))
        runs[key].setdefault(kernel, []).append(
            (b["real_time"], b.get("items_per_second", 0.0), b.get("bytes_per_second", 0.0),
             b.get("label", "")))
    return doc.get("context", {}), runs, order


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


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    context, runs, order = load(args[0])
    if "--no-header" not in sys.argv:
        print(f"kernel level: {context.get('kernel_level', '?')}, floor level: "
              f"{context.get('floor_level', '?')}, TBB threads (all): "
              f"{context.get('tbb_threads', '?')}, CPUs: {context.get('num_cpus', '?')}")
        print()
    # Cases in the order the benchmark defines them, types in the library's order.
    cases = list(dict.fromkeys(case for case, _ in sorted(order, key=order.get)))
    print("| case | type | library Melem/s | library GB/s | spread | lib/floor | lib/scalar "
          "| lib/floor (fastest) | target |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    met = unmet = 0
    for case in cases:
        for type_ in TYPE_ORDER:
            k = runs.get((case, type_))
            if not k or "library" not in k:
                continue
            lib = k["library"]
            t_lib = median_time(lib)
            mid = min(lib, key=lambda s: abs(s[0] - t_lib))
            spread = (max(s[0] for s in lib) - min(s[0] for s in lib)) / t_lib
            lib_floor = t_lib / median_time(k["floor"]) if "floor" in k else None
            lib_scalar = t_lib / median_time(k["scalar"]) if "scalar" in k else None
            fastest = (min(s[0] for s in lib) / min(s[0] for s in k["floor"])
                       if "floor" in k else None)
            verdict = check(lib[0][3], lib_floor, lib_scalar)
            met += verdict.endswith(" met")
            unmet += verdict.endswith("NOT met**")
            fmt = lambda r: "–" if r is None else f"{r:.2f}"
            print(f"| {case} | {type_} | {mid[1] / 1e6:.0f} | {mid[2] / 1e9:.1f} | "
                  f"{100 * spread:.0f}% | {fmt(lib_floor)} | {fmt(lib_scalar)} | {fmt(fastest)} "
                  f"| {verdict} |")
    print()
    print(f"targets: {met} met, {unmet} not met (ratios of medians over "
          f"{max(len(v) for k in runs.values() for v in k.values())} repetitions; spread = "
          f"(max - min) / median of the library's repetitions)")


if __name__ == "__main__":
    main()
