#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (build-fuzz/) and runs each for SECONDS
# (default 120), one at a time in one process at low priority, starting from the committed corpus
# tests/fuzz/corpus/<target>/. New inputs go to build-fuzz/fuzz-work/<target>/corpus, never into
# the repository; a crashing input is left in build-fuzz/fuzz-work/<target>/ (crash-*, timeout-*,
# oom-*): fix the fault, then add the input to the target's corpus, where the normal suite replays
# it. Prints executions, time and crashes per target; exits 1 when any target crashed.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-120}
shift || true
if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^FUZZ_TARGET(\(.*\))$/\1/p' tests/fuzz/targets.def)
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DTORVELUND_FUZZ=ON "${launcher[@]}" >/dev/null
nice cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/torvelund_fuzz_}"

failed=0
summary=()
for target in "${targets[@]}"; do
  work=build-fuzz/fuzz-work/$target
  mkdir -p "$work/corpus"
  rm -f "$work"/fuzz-*.log
  status=0
  (cd "$work" && nice -n 10 "$root/build-fuzz/tests/fuzz/torvelund_fuzz_$target" -jobs=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    corpus "$root/tests/fuzz/corpus/$target") >/dev/null 2>&1 || status=$?
  log=$work/fuzz-0.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  crashes=$(find "$work" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'leak-*' \) | wc -l)
  if ((status != 0 || crashes != 0)); then
    failed=1
    echo "== $target: stopped with status $status; see $log" >&2
    grep -E 'ERROR|invariant broken|SUMMARY' "$log" | head -5 >&2 || true
  fi
  summary+=("$(printf '%-22s %12s runs %6ss %3s crashes' "$target" "${runs:-?}" "${took:-?}" \
    "$crashes")")
done
printf '%s\n' "${summary[@]}"
exit "$failed"
