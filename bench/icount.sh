#!/usr/bin/env bash
# Instructions per output element, counted by callgrind: a 513 x 513 table, a 7 x 7 box, one TBB
# thread. For each type the driver runs once with 1 call and once with 3; the difference is two
# steady-state calls with setup, loading and first-call work cancelled out:
#   (instructions of 3 calls - instructions of 1 call) / (2 * output elements)
# Each figure is the median of three such measurements.
#
#   bench/icount.sh [BUILD_DIR [KERNEL...]]
#
# BUILD_DIR defaults to build/bench. KERNEL is `library` (the default: the shared object on the
# level it picks for this CPU) and/or engine levels `scalar`, `sse2`, `avx2`, or `floor` (the
# benchmarks' same-traffic floor), one column each.
# Targets: at most 3 for real32 and real64, at most 4 for every integer type (library column).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
shift || true
kernels=("$@")
[ ${#kernels[@]} -eq 0 ] && kernels=(library)
driver=$build/bench/velboxfilter_icount
[ -x "$driver" ] || { echo "no $driver: build the bench preset first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions executed by every thread of one run.
instructions() {
  local out=$work/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$out" "$driver" "$@" >"$work/stdout" 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; return 1; }
  awk '/^summary:/ {print $2}' "$out"
}

echo "$("$driver" uint8 1 library | head -1), one TBB thread, 513x513 table, 7x7 box"
echo
header="| type |"; rule="|---|"
for k in "${kernels[@]}"; do header+=" $k instr/element |"; rule+="---:|"; done
echo "$header target |"; echo "$rule---|"
met=0; unmet=0
for type in uint8 int8 uint16 int16 uint32 int32 real32 real64; do
  case $type in real*) target=3 ;; *) target=4 ;; esac
  row="| $type |"; verdict=""
  for k in "${kernels[@]}"; do
    # The parallel runtime's waiting and bookkeeping vary a little from run to run (about
    # +-0.1 instructions per element here), so each figure is the median of three measurements.
    samples=()
    for _ in 1 2 3; do
      one=$(instructions "$type" 1 "$k")
      three=$(instructions "$type" 3 "$k")
      elements=$(awk '/^elements/ {print $2}' "$work/stdout")
      samples+=("$(awk -v a="$one" -v b="$three" -v n="$elements" 'BEGIN {printf "%.3f", (b - a) / (2 * n)}')")
    done
    per=$(printf '%s\n' "${samples[@]}" | sort -g | awk 'NR == 2 {printf "%.2f", $1}')
    row+=" $per |"
    if [ "$k" = library ]; then
      if awk -v p="$per" -v t="$target" 'BEGIN {exit !(p <= t)}'; then
        verdict="≤ $target: met"; met=$((met + 1))
      else
        verdict="≤ $target: **NOT met**"; unmet=$((unmet + 1))
      fi
    fi
  done
  echo "$row $verdict |"
done
echo
echo "targets: $met met, $unmet not met"
