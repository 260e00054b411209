#!/usr/bin/env bash
# Rate benchmark of the ftbridge service (not a test): builds what it needs,
# then measures 500 Hz and, after configure_sensor(250), 250 Hz.
#   benchmarks/ftbridge_rate.sh [SECONDS per rate, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=ON \
  -DFTBRIDGE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j3 --target ftbridge rtde_controller sim_newer_sensor >/dev/null
exec python3 benchmarks/ftbridge_rate.py "$build" "${1:-30}"
