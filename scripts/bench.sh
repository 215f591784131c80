#!/usr/bin/env bash
# Builds the benchmarks (the bench preset) and runs all three measurements, printing Markdown
# that can go straight into the README's Performance section:
#   1. velboxfilter_bench: library, same-traffic floor and scalar kernel per case and type,
#      measured alternately; ratios of medians (bench/ratios.py);
#   2. instructions per output element under callgrind (bench/icount.sh);
#   3. the library beside numpy and OpenCV from Python (bench/peers.py);
#   4. the Python package beside OpenCV and scipy, from the image to the result
#      (bench/image_peers.py).
# Arguments go to velboxfilter_bench, e.g. --benchmark_filter=mem_ or --benchmark_repetitions=20.
# The raw results stay in build/bench/bench-results.json and build/bench/bench-console.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build g++ libtbb-dev libbenchmark-dev python3 python3-numpy \
  python3-opencv python3-scipy valgrind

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
/usr/bin/python3 bench/ratios.py "$build/bench-results.json"
echo

echo "### Instructions per output element"
echo
bench/icount.sh "$build" library floor
echo

echo "### Peers"
echo
/usr/bin/python3 bench/peers.py --library "$build/src/libvelboxfilter.so"
echo

echo "### The Python package"
echo
VELIMAGE_LIBRARY=$(find "$build/src" -name libvelimage.so | head -n 1) \
  VELBOXFILTER_LIBRARY="$build/src/libvelboxfilter.so" /usr/bin/python3 bench/image_peers.py
echo
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
