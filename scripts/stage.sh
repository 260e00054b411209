# What every stage of the test command (test.sh, test32.sh) does with its
# build folder; sourced, from the top of the tree. A stage gives every option
# it relies on, whatever an earlier configure left in the folder's cache: a
# folder once configured with tests off would otherwise build no test, and
# its ctest would pass having run none.

# configure_stage DIR [CMAKE OPTION...]
configure_stage() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DFTBRIDGE_WERROR=ON -DFTBRIDGE_BUILD_TESTS=ON -DFTBRIDGE_FUZZ=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# configure_i386_stage DIR: the 32-bit controller's build with the x87
# arithmetic of Debian's i386 default; its tests run without the emulator on
# a kernel that runs i386 programs.
configure_i386_stage() {
  local dir=$1
  mkdir -p "$dir"
  local native=OFF
  local probe="$dir/i386_probe"
  echo 'int main(void) { return 0; }' | gcc -m32 -x c - -o "$probe"
  if "$probe" 2>/dev/null; then
    native=ON
  fi
  configure_stage "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i686-linux-gnu.cmake" \
    -DFTBRIDGE_I386_NATIVE="$native" -DFTBRIDGE_I386_SSE2=OFF -DFTBRIDGE_BUILD_BENCHMARKS=OFF
}

# run_stage_tests DIR [CTEST OPTION...]: fails when it finds no test.
run_stage_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}
