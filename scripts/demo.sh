#!/usr/bin/env bash
# Builds the library and the PNG host in build/demo (a configuration of its own: the test
# builds keep theirs), then runs the host from the current directory.
#   ./scripts/demo.sh            filters a generated test pattern in velboxfilter-demo/ at the
#                                top of the source tree
#   ./scripts/demo.sh ARGS...    runs the host with ARGS, for instance:
#                                ./scripts/demo.sh photo.png --box 15 --same
# Without an input among ARGS the host filters the test pattern, which (with its outputs,
# unless -o or --raw name other files) goes to velboxfilter-demo/ as well: the demo writes
# nowhere else on its own.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD
. scripts/packages.sh
require_packages cmake ninja-build g++ libtbb-dev libpng-dev

cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(build_jobs)"
host=$root/build/demo/examples/boxfilter_png
demo_dir=$root/velboxfilter-demo
mkdir -p "$demo_dir"
# The host writes its test pattern only to a new file; the folder is the demo's own, so its
# pattern from an earlier run goes first.
rm -f "$demo_dir/pattern.png"
cd "$caller_dir"
exec "$host" --pattern "$demo_dir/pattern.png" "$@"
