#!/usr/bin/env bash
# Builds what development mode runs, in build-dev/, for the benchmarks that
# run it: the service and the two doubles.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-dev -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=ON \
  -DFTBRIDGE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-dev -j3 --target ftbridge rtde_controller sim_newer_sensor >/dev/null
