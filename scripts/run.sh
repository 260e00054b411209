#!/usr/bin/env bash
# The main job: builds ftbridge and runs it from build-release/run, a working
# directory holding the shipped template tarvo_binary.json.
#
# With a sensor attached (a /dev/ttyACM device) it runs the service for real:
# RTDE to the controller on 127.0.0.1:30004, XML-RPC on port 20202. Without
# one (a development machine) it runs the service inside a private network
# and mount namespace against the simulated sensor and the RTDE controller
# double, so that it streams all the same. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=ON \
  -DFTBRIDGE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ftbridge rtde_controller sim_newer_sensor

rundir="$build/run"
mkdir -p "$rundir"
[ -f "$rundir/tarvo_binary.json" ] || cp bridge/tarvo_binary.json "$rundir/"

if compgen -G "/dev/ttyACM*" >/dev/null; then
  echo "run: sensor port present; ftbridge runs in $rundir (log: hgn_debug_output.txt there)"
  cd "$rundir"
  exec ../bridge/ftbridge
fi
echo "run: no /dev/ttyACM device: development mode with the simulated sensor and the RTDE double"
exec python3 scripts/ftbridge_dev_mode.py "$build" "$rundir"
