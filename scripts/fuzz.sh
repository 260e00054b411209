#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-test-fuzz/ and runs each for a bounded
# time on its seed corpus plus fresh inputs. Fails on any crash, leak,
# undefined behaviour or time-out, leaving the input in
# build-test-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default 10); TARGETs default to all of tests/fuzz.
# New inputs a run finds go to build-test-fuzz/corpus/<target>, never into
# the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
[ $# -gt 0 ] && shift
dir=build-test-fuzz
jobs=$(nproc)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

echo "== $dir"
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFTBRIDGE_FUZZ=ON -DFTBRIDGE_BUILD_BENCHMARKS=OFF -DFTBRIDGE_SANITIZE= \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

mkdir -p "$dir/findings" "$dir/logs"
failed=()
for target in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/$target
  work=$dir/corpus/$target
  log=$dir/logs/$target.log
  mkdir -p "$work"
  common=(-timeout=60 -rss_limit_mb=2048 -close_fd_mask=3
          -artifact_prefix="$dir/findings/$target-")
  options=("${common[@]}" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1)
  [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
  # Every seed and kept input runs whole first (the fuzzing run cuts inputs
  # to -max_len), then the fuzzing run mutates them.
  if "$dir/tests/fuzz/$target" "${common[@]}" "$seeds"/* >"$log" 2>&1 &&
     "$dir/tests/fuzz/$target" "${options[@]}" "$work" "$seeds" >>"$log" 2>&1; then
    summary=$(grep -E '^(stat::number_of_executed_units|#[0-9]+[[:space:]]+DONE)' "$log" | tr -s ' ' | tr '\n' ' ')
    echo "fuzz $target: ok, $summary"
  else
    echo "fuzz $target: FAILED (log $log)"
    grep -E -A30 'ERROR|runtime error|deadly signal|Test unit written' "$log" | head -60 || tail -40 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
