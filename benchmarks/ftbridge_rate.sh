#!/usr/bin/env bash
# Rate benchmark of the ftbridge service (not a test): builds what it needs,
# then measures 500 Hz and, after configure_sensor(250.0), 250 Hz.
#   benchmarks/ftbridge_rate.sh [SECONDS per rate, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
benchmarks/build_dev_programs.sh
exec python3 benchmarks/ftbridge_rate.py build-dev "${1:-30}"
