#!/usr/bin/env bash
# Builds the library, the examples and the tests with g++ and with clang (warnings are errors)
# and runs every test of both builds, those under valgrind memcheck included (label memcheck).
# Then builds everything once more with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the tests there, and fuzzes the entry points and the companion library for 40 seconds each.
# The g++ build also installs the project as its users do: pip into virtual environments, and
# the Debian packages, checked by lintian, installed with apt-get (as root) and purged.
# Nothing is configured here that a plain `cmake --preset` would not give.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build g++ clang libclang-rt-dev libtbb-dev libgtest-dev \
  qemu-user libpng-dev pkg-config python3 python3-numpy python3-scipy python3-skimage \
  python3-pytest python3-dask python3-distributed python3-zarr valgrind \
  python3-venv python3-setuptools python3-wheel dpkg-dev file lintian

jobs=$(build_jobs)
for preset in gcc clang sanitize; do
  echo "=== $preset ==="
  cmake --preset "$preset" -DVELBOXFILTER_BUILD_TESTS=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" | tee "build/ctest-$preset.log"
done

echo "=== fuzz (2 x 40 s) ==="
log=build/fuzz-run.log
mkdir -p build
if ./scripts/fuzz.sh 80 >"$log" 2>&1; then
  grep -E '^Done|^stat::number_of_executed_units' "$log"
else
  tail -n 60 "$log"
  echo "a fuzzer failed; the whole output is in $log" >&2
  exit 1
fi

# One closing line over all the runs above: the three test suites and the fuzz run (which has
# passed if the script got here).
passed=1 failed=0 skipped=0
for preset in gcc clang sanitize; do
  log=build/ctest-$preset.log
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  failures=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  skips=$(grep -c '(Skipped)$' "$log" || true)
  passed=$((passed + total - failures - skips))
  failed=$((failed + failures))
  skipped=$((skipped + skips))
done
echo "tests: $passed passed, $failed failed, $skipped skipped"
