#!/usr/bin/env bash
# What development mode's forwarder adds to a settings call (not a test):
# builds what development mode builds, then times get_title from the host,
# through the forwarder, and inside the namespace, straight to the service.
#   benchmarks/dev_mode_relay.sh [CALLS, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=ON \
  -DFTBRIDGE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j3 --target ftbridge rtde_controller sim_newer_sensor >/dev/null
exec python3 benchmarks/dev_mode_relay.py "$build" "${1:-200}"
