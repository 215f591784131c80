#!/usr/bin/python3
"""Many boxes from one summed-area table against one uniform_filter call per box: when does
the table still pay?

    bench/table_route.py [--repeat 5] [--size 4096] [--boxes 15]

For boxes 3, 5, ..., (2 * boxes + 1) on a size^2 uint8 image (mode reflect, all threads), each
repetition times, in turn:
  table, fresh     integral_image (padded for the largest box) then box_filter per box, each
                   into a new array: what a first use costs, the table's memory first touched
  table, reused    box_filter per box from a table built once, into arrays allocated once
  filter, fresh    uniform_filter per box into a new array
  filter, reused   uniform_filter per box into arrays allocated once
and also the table build alone. Medians in ms for all boxes together.
"""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import bench_common as common  # noqa: E402


def main():
    parser = common.square_image_arguments(__doc__.split("\n\n")[0], repeat=5)
    parser.add_argument("--boxes", type=int, default=15)
    args = parser.parse_args()
    vbf, image = common.start_square_image(args.size, np.uint8)
    sizes = [2 * k + 1 for k in range(1, args.boxes + 1)]
    pad = sizes[-1] // 2
    outs = [np.empty_like(image) for _ in sizes]
    table = vbf.integral_image(image, mode="reflect", pad=pad)

    def table_fresh():
        t = vbf.integral_image(image, mode="reflect", pad=pad)
        return [t.box_filter(s) for s in sizes]

    def table_reused():
        for s, o in zip(sizes, outs):
            table.box_filter(s, out=o)

    def filter_fresh():
        return [vbf.uniform_filter(image, s) for s in sizes]

    def filter_reused():
        for s, o in zip(sizes, outs):
            vbf.uniform_filter(image, s, output=o)

    contenders = {"table, fresh": table_fresh, "table, reused": table_reused,
                  "filter, fresh": filter_fresh, "filter, reused": filter_reused,
                  "table build alone": lambda: vbf.integral_image(image, mode="reflect",
                                                                  pad=pad)}
    # The routes agree: the same rounded box means.
    for s, o in zip(sizes, outs):
        assert np.array_equal(table.box_filter(s), vbf.uniform_filter(image, s)), s
    times = common.round_robin(contenders, args.repeat)
    mb = table.table.nbytes / 1e6
    print(f"{len(sizes)} boxes ({sizes[0]} .. {sizes[-1]}) on {args.size}^2 uint8; "
          f"table {mb:.0f} MB\n")
    print("| route | median ms | min ms | per box ms |")
    print("|---|---|---|---|")
    for name, t in times.items():
        per_box = "" if name == "table build alone" else f"{np.median(t) / len(sizes):.2f}"
        print(f"| {name} | {np.median(t):.1f} | {min(t):.1f} | {per_box} |")
    print()
    common.print_load("after the run")


if __name__ == "__main__":
    main()
