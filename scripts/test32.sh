#!/usr/bin/env bash
# The 32-bit x86 controller's build (cmake/i686-linux-gnu.cmake, warnings as
# errors) and all its tests, in build-test-i386/. When this kernel cannot run
# i386 programs, the tests run under qemu-i386 and skip, by name and with the
# reason, the cases the emulator cannot run; the reasons are listed at the
# end. Expects what scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/stage.sh

# Not the README's build-i386: that one is the controller's Release build,
# without tests.
dir=build-test-i386
echo "== $dir"
configure_i386_stage "$dir"
cmake --build "$dir" -j"$(nproc)"
run_stage_tests "$dir"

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
