#!/usr/bin/env bash
# Builds the library and the PNG host, then runs the host.
#   ./scripts/demo.sh            filters a generated test pattern in velboxfilter-demo/ at the
#                                top of the source tree
#   ./scripts/demo.sh ARGS...    runs the host with ARGS from the current directory, for
#                                instance: ./scripts/demo.sh photo.png --box 15 --same
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build g++ libtbb-dev libpng-dev

cmake --preset gcc -DVELBOXFILTER_BUILD_TESTS=OFF >/dev/null
cmake --build --preset gcc -j "$(build_jobs)" --target boxfilter_png
host=$PWD/build/gcc/examples/boxfilter_png
if [ $# -eq 0 ]; then
  mkdir -p velboxfilter-demo
  cd velboxfilter-demo
else
  cd "$caller_dir"
fi
exec "$host" "$@"
