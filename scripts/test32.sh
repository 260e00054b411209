#!/usr/bin/env bash
# The 32-bit x86 controller's build (cmake/i686-linux-gnu.cmake, warnings as
# errors) and all its tests. When this kernel cannot run i386 programs, the
# tests run under qemu-i386 and skip, by name and with the reason, the cases
# the emulator cannot run; the reasons are listed at the end. Expects what
# scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-i386
jobs=$(nproc)
echo "== $dir"
mkdir -p "$dir"

# A kernel with i386 support runs the tests directly.
native=OFF
probe="$dir/i386_probe"
echo 'int main(void) { return 0; }' | gcc -m32 -x c - -o "$probe"
if "$probe" 2>/dev/null; then
  native=ON
fi

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i686-linux-gnu.cmake" \
  -DFTBRIDGE_WERROR=ON -DFTBRIDGE_I386_NATIVE="$native" -DFTBRIDGE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure -j"$jobs"

log="$dir/Testing/Temporary/LastTest.log"
if grep -q "emulator limit" "$log"; then
  echo "== $dir: cases skipped under the emulator"
  awk '
    /^emulator limit/ { reason = $0; next }
    /^\[  SKIPPED \] [^ ]+ \(/ && reason != "" { print "  " $4 ": " reason; reason = ""; next }
    /\.\.\. skipped .emulator limit/ {
      name = $2; gsub(/^\(__main__\.|\)$/, "", name)
      text = $0; sub(/.*\.\.\. skipped ./, "", text); sub(/.$/, "", text)
      print "  " name ": " text
    }' "$log"
fi
