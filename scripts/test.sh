#!/usr/bin/env bash
# Builds the library, the examples and the tests with g++ and with clang (warnings are errors),
# and runs every test of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build g++ clang libtbb-dev libgtest-dev qemu-user libpng-dev pkg-config \
  python3 python3-numpy python3-scipy

jobs=$(build_jobs)
for preset in gcc clang; do
  echo "=== $preset ==="
  cmake --preset "$preset" -DVELBOXFILTER_BUILD_TESTS=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
