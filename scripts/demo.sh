#!/usr/bin/env bash
# Builds the library and the example host, then blurs a generated test pattern.
# The images land in velboxfilter-demo/ at the top of the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build g++ libtbb-dev

cmake --preset gcc -DVELBOXFILTER_BUILD_TESTS=OFF >/dev/null
cmake --build --preset gcc -j "$(build_jobs)" --target box_blur_demo
mkdir -p velboxfilter-demo
./build/gcc/examples/box_blur_demo velboxfilter-demo "${1:-9}"
