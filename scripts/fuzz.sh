#!/usr/bin/env bash
# Builds the differential fuzzers (preset fuzz: clang, ASan, UBSan, coverage) and runs them one
# after the other: first the entry points' (velboxfilter_fuzzer), then the companion library's
# (velimage_fuzzer), each for half of the time.
#   ./scripts/fuzz.sh                         80 seconds in all (what test.sh runs)
#   ./scripts/fuzz.sh SECONDS [OPTIONS...]    longer, with any libFuzzer options, for instance
#                                             ./scripts/fuzz.sh 3600 -fork=8
#   FUZZERS=velimage ./scripts/fuzz.sh ...    only the named fuzzers (velboxfilter, velimage)
# The working corpora grow in build/fuzz/corpus and build/fuzz/corpus-velimage, from the seeds
# (tests/fuzz/corpus, tests/fuzz/velimage_corpus), which are read but never changed. A failing
# input is written to build/fuzz/artifacts/ and stops the run with a non-zero status; replay it
# with build/fuzz/tests/fuzz/NAME_fuzzer build/fuzz/artifacts/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
require_packages cmake ninja-build clang libclang-rt-dev libtbb-dev libgtest-dev

seconds=${1:-80}
[ $# -gt 0 ] && shift
fuzzers=(${FUZZERS:-velboxfilter velimage})
share=$(( seconds / ${#fuzzers[@]} ))
[ "$share" -ge 1 ] || share=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(build_jobs)"
mkdir -p build/fuzz/artifacts
for name in "${fuzzers[@]}"; do
  case $name in
    velboxfilter) seeds=tests/fuzz/corpus corpus=build/fuzz/corpus ;;
    velimage) seeds=tests/fuzz/velimage_corpus corpus=build/fuzz/corpus-velimage ;;
    *) echo "unknown fuzzer: $name" >&2; exit 2 ;;
  esac
  echo "--- ${name}_fuzzer, $share s"
  mkdir -p "$corpus"
  build/fuzz/tests/fuzz/${name}_fuzzer -max_total_time="$share" -print_final_stats=1 \
    -print_funcs=0 -artifact_prefix=build/fuzz/artifacts/ "$@" "$corpus" "$seeds"
done
