#!/usr/bin/env bash
# Builds the differential fuzzer (preset fuzz: clang, ASan, UBSan, coverage) and runs it.
#   ./scripts/fuzz.sh                         60 seconds in one process (what test.sh runs)
#   ./scripts/fuzz.sh SECONDS [OPTIONS...]    longer, with any libFuzzer options, for instance
#                                             ./scripts/fuzz.sh 3600 -fork=8
# The working corpus grows in build/fuzz/corpus, a scratch directory that starts as a copy of the
# named seeds in tests/fuzz/corpus; libFuzzer is given only the scratch directory, so the
# committed seeds never change (new seeds are made by tests/fuzz/make_seeds.py). A failing input
# is written to build/fuzz/artifacts/ and stops the run with a non-zero status; replay it with
#   build/fuzz/tests/fuzz/velboxfilter_fuzzer build/fuzz/artifacts/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build clang libclang-rt-dev libtbb-dev libgtest-dev

seconds=${1:-60}
[ $# -gt 0 ] && shift
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(build_jobs)"
mkdir -p build/fuzz/corpus build/fuzz/artifacts
cp tests/fuzz/corpus/* build/fuzz/corpus/
exec build/fuzz/tests/fuzz/velboxfilter_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
  -print_funcs=0 -artifact_prefix=build/fuzz/artifacts/ "$@" build/fuzz/corpus
