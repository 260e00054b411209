#!/usr/bin/env bash
# The main job: builds ftbridge and runs it.
#
# With a sensor attached (a /dev/ttyACM device), or a template
# (bridge/tarvo_binary.json) that names a network or EtherCAT sensor, which
# needs no serial device, it builds only the service (build-release/, no
# tests, no test doubles) and runs it for real from build-release/run, with a
# fresh copy of bridge/tarvo_binary.json at every start: RTDE to the
# controller on 127.0.0.1:30004, XML-RPC on port 20202.
# Otherwise (a development machine) it builds the service with the
# simulated sensor and the RTDE controller double (build-dev/) and runs it
# inside a private network and mount namespace (scripts/ftbridge_dev_mode.py):
# it needs root for that, and one runs at a time. Its files go to
# build-dev/run/latest/, its template is build-dev/run/tarvo_binary.json; the
# settings server is forwarded to the host's 127.0.0.1:20202. Ctrl-C,
# SIGTERM or SIGHUP stop it.
# The template is read as JSON (scripts/template_interface.py); one it cannot
# read is named on one line of standard error, and the /dev/ttyACM devices
# alone then choose.
set -euo pipefail
cd "$(dirname "$0")/.."

template=bridge/tarvo_binary.json
# The reader is python3, which a fresh machine may lack.
if ! command -v python3 >/dev/null; then
  ./scripts/setup.sh --python
fi
template_interface=$(python3 scripts/template_interface.py "$template")
real_sensor=""
case "$template_interface" in
  Tarvo_Socket | CANopen_over_EtherCAT | CANopen_over_EtherCAT_gen0)
    real_sensor="$template names $template_interface" ;;
  *) compgen -G "/dev/ttyACM*" >/dev/null && real_sensor="sensor port present" ;;
esac

if [ -n "$real_sensor" ]; then
  ./scripts/setup.sh --service
  build=build-release
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=OFF \
    -DFTBRIDGE_BUILD_BENCHMARKS=OFF
  cmake --build "$build" -j"$(nproc)" --target ftbridge
  rundir="$build/run"
  mkdir -p "$rundir"
  cp bridge/tarvo_binary.json "$rundir/tarvo_binary.json"
  echo "run: $real_sensor; ftbridge runs in $rundir with bridge/tarvo_binary.json" \
    "(log: hgn_debug_output.txt there)"
  cd "$rundir"
  exec ../bridge/ftbridge
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run: no /dev/ttyACM device, so development mode, which needs root: it runs the" \
    "service and its doubles in a private network and mount namespace (unshare)" >&2
  exit 1
fi
build=build-dev
rundir="$build/run"
mkdir -p "$rundir"
# Taken before anything is built: a second run must not rebuild the programs
# or rewrite the files of the one that runs. Development mode keeps it.
exec 9>>"$rundir/dev_mode.lock"
if ! flock -n 9; then
  echo "run: development mode is already running with $rundir ($rundir/dev_mode.lock is" \
    "held); this run stops and leaves it alone" >&2
  exit 1
fi
export FTBRIDGE_DEV_LOCK_FD=9

./scripts/setup.sh --dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=ON \
  -DFTBRIDGE_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)" --target ftbridge rtde_controller sim_newer_sensor
echo "run: no /dev/ttyACM device: development mode with the simulated sensor and the RTDE double"
exec python3 scripts/ftbridge_dev_mode.py "$build" "$rundir"
