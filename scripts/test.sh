#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer, then the build for the 32-bit x86 controller
# (scripts/test32.sh), then each fuzz target for a few seconds (scripts/fuzz.sh).
# Each build has its own directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  local label=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -DFTBRIDGE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  if [ -n "$label" ]; then
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L "$label"
  else
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  fi
}

run_build build ""
run_build build-asan "" -DFTBRIDGE_SANITIZE=address,undefined -DFTBRIDGE_BUILD_BENCHMARKS=OFF
run_build build-tsan threaded -DFTBRIDGE_SANITIZE=thread -DFTBRIDGE_BUILD_BENCHMARKS=OFF

# The 32-bit x86 controller's build and its tests (under qemu-i386 here).
./scripts/test32.sh

# Every fuzz target on its corpus and for a few seconds of fresh inputs.
./scripts/fuzz.sh 10
