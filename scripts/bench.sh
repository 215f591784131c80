#!/usr/bin/env bash
# Builds the benchmarks (the bench preset) and runs the measurements, printing Markdown for
# docs/performance.md:
#   1. velboxfilter_bench: the library, its kernel over whole columns, three floors (the
#      library's cut, whole columns, streaming stores) and the scalar kernel per case and type,
#      measured alternately; ratios of medians and the time per plane of stacks of small planes
#      (bench/ratios.py);
#   2. the one-thread cases again in a process confined to one core (taskset -c, core
#      $VELBOXFILTER_BENCH_CORE, default 0), beside tbb::global_control's one thread;
#   3. instructions per output element under callgrind (bench/icount.sh);
#   4. the library beside numpy and OpenCV from Python, on a ready table and from the image
#      (bench/peers.py);
#   5. the Python package beside OpenCV and scipy, from the image to the result
#      (bench/image_peers.py);
#   6. the image path at the limit (docs/performance-image.md): a search of Halide schedules
#      (bench/halide_peer.py, the best three saved in build/bench/halide_best.json), then the
#      package beside them, a copy of the same bytes, cv2.blur and scipy on all threads (in a
#      fixed order, after an idle pause and back to back) and on one (bench/image_speed.py),
#      volumes, signals, stacks and colour images
#      (bench/nd_shapes.py), boxes larger than the image and at the exactness limit
#      (bench/large_boxes.py), Sauvola's threshold (bench/local_threshold.py) and many boxes
#      from one table (bench/table_route.py), and one call after a pause or other work
#      (bench/call_after_pause.py, and a loop of the library's schedule while the runtime's
#      workers arrive late: bench/late_workers.cpp). VELBOXFILTER_BENCH_SKIP_IMAGE=1 leaves it
#      out.
# Arguments go to velboxfilter_bench, e.g. --benchmark_filter=mem_ or --benchmark_repetitions=20.
# The raw results stay in build/bench/bench-results.json and build/bench/bench-console.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build g++ libtbb-dev libbenchmark-dev python3 python3-numpy \
  python3-opencv python3-scipy python3-skimage python3-halide valgrind

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(build_jobs)" >/dev/null

build=build/bench
# The kernels measured: the last commit that changed src/, and the checked-out commit.
kernels=$(git log -1 --format=%h -- src 2>/dev/null || echo unknown)
head=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src 2>/dev/null || kernels="$kernels plus uncommitted changes"
echo "## Measured $(date -u +%Y-%m-%d)"
echo
echo "- CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) logical CPUs" \
     "($(lscpu | sed -n 's/^Core(s) per socket: *//p') cores per socket)," \
     "L2 $(lscpu | sed -n 's/^L2 cache: *//p'), L3 $(lscpu | sed -n 's/^L3 cache: *//p')"
echo "- Kernels: src/ as of commit $kernels (checked out: $head); $(g++ --version | head -1)"
echo "- Command: ./scripts/bench.sh${*:+ $*}"
# Other work on the machine shows up as spread and skews ratios; the load says how busy it was.
echo "- Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

echo "### Library, floor and scalar kernel"
echo
"$build/bench/velboxfilter_bench" --benchmark_out="$build/bench-results.json" \
  --benchmark_out_format=json "$@" >"$build/bench-console.txt" 2>&1 ||
  { tail -20 "$build/bench-console.txt" >&2; exit 1; }
core=${VELBOXFILTER_BENCH_CORE:-0}
one_core_load=$(cut -d' ' -f1-3 /proc/loadavg)
taskset -c "$core" "$build/bench/velboxfilter_bench" --benchmark_filter='_1t/' "$@" \
  --benchmark_out="$build/bench-results-one-core.json" --benchmark_out_format=json \
  >"$build/bench-console-one-core.txt" 2>&1 ||
  { tail -20 "$build/bench-console-one-core.txt" >&2; exit 1; }
/usr/bin/python3 bench/ratios.py "$build/bench-results.json" \
  --one-core "$build/bench-results-one-core.json"
echo
echo "(one-core process: taskset -c $core, load average $one_core_load when it started)"
echo

echo "### Instructions per output element"
echo
bench/icount.sh "$build" library floor
echo

echo "### Peers"
echo
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
/usr/bin/python3 bench/peers.py --library "$build/src/libvelboxfilter.so"
echo

echo "### The Python package"
echo
VELIMAGE_LIBRARY=$(find "$build/src" -name libvelimage.so | head -n 1) \
  VELBOXFILTER_LIBRARY="$build/src/libvelboxfilter.so" /usr/bin/python3 bench/image_peers.py
echo
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${VELBOXFILTER_BENCH_SKIP_IMAGE:-0}" != 1 ]; then
  export VELIMAGE_LIBRARY VELBOXFILTER_LIBRARY="$build/src/libvelboxfilter.so"
  VELIMAGE_LIBRARY=$(find "$build/src" -name libvelimage.so | head -n 1)
  export VELBOXFILTER_BENCH_COPY="$build/bench/libvelboxfilter_bench_copy.so"
  echo
  echo "### The image path at the limit"
  echo
  /usr/bin/python3 bench/halide_peer.py --save "$build/halide_best.json" >"$build/halide-search.txt"
  sed -n '/best three/,/^$/p' "$build/halide-search.txt"
  /usr/bin/python3 bench/image_speed.py --halide "$build/halide_best.json" --idle-ms 100
  echo
  /usr/bin/python3 bench/image_speed.py --halide "$build/halide_best.json" --one-thread
  echo
  /usr/bin/python3 bench/nd_shapes.py
  echo
  /usr/bin/python3 bench/large_boxes.py
  echo
  /usr/bin/python3 bench/local_threshold.py
  echo
  /usr/bin/python3 bench/table_route.py
  echo
  /usr/bin/python3 bench/call_after_pause.py
  echo
  "$build/bench/velimage_late_workers"
fi
