#!/usr/bin/env bash
# The main job. For now it builds the driver library; running the service
# comes with the service.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DFTBRIDGE_BUILD_TESTS=OFF \
  -DFTBRIDGE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-release -j"$(nproc)"
