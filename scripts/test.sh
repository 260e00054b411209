#!/usr/bin/env bash
# Checks the shipped sources' layout (scripts/check_format.sh), then builds
# and runs every test: a normal build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer, then the build for the 32-bit x86 controller
# (scripts/test32.sh), then each fuzz target for a few seconds (scripts/fuzz.sh).
# Each build has its own directory, build-test*.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# First, so a file clang-format would change fails in seconds, not after the
# builds.
./scripts/check_format.sh

. scripts/stage.sh

# The test command's folders are its own (build-test*): the README's builds
# (build-release, build-i386, build-dev) never meet its options.
run_build() {
  local dir=$1; shift
  local label=$1; shift
  echo "== $dir"
  configure_stage "$dir" "$@"
  cmake --build "$dir" -j"$(nproc)"
  if [ -n "$label" ]; then
    run_stage_tests "$dir" -L "$label"
  else
    run_stage_tests "$dir"
  fi
}

run_build build-test "" -DFTBRIDGE_SANITIZE= -DFTBRIDGE_BUILD_BENCHMARKS=ON
run_build build-test-asan "" -DFTBRIDGE_SANITIZE=address,undefined -DFTBRIDGE_BUILD_BENCHMARKS=OFF
run_build build-test-tsan threaded -DFTBRIDGE_SANITIZE=thread -DFTBRIDGE_BUILD_BENCHMARKS=OFF

# The 32-bit x86 controller's build and its tests (under qemu-i386 here).
./scripts/test32.sh

# Every fuzz target on its corpus and for a few seconds of fresh inputs.
./scripts/fuzz.sh 10
