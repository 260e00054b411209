#!/usr/bin/env bash
# What development mode's forwarder adds to a settings call (not a test):
# builds what development mode builds, then times get_title from the host,
# through the forwarder, and inside the namespace, straight to the service.
#   benchmarks/dev_mode_relay.sh [CALLS, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
benchmarks/build_dev_programs.sh
exec python3 benchmarks/dev_mode_relay.py build-dev "${1:-200}"
