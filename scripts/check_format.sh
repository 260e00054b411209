#!/usr/bin/env bash
# Fails, naming them, when clang-format would change a shipped source file
# (the C and C++ files under driver/, bridge/ and bridge_serial/). The CMake
# templates (*.in) are left out: their @VARIABLE@ fields are not C++.
#
#   check_format.sh [ROOT]   ROOT defaults to the repository this script is in
#
# To lay the files out as the check wants them:
#   clang-format-14 -i $(find driver bridge bridge_serial -name '*.[ch]pp' -o -name '*.[ch]')
set -euo pipefail

# .clang-format was tuned for this major version; another one lays out some
# lines differently, and the check would then fail on files nobody touched.
readonly wanted_major=14

root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Debian installs each version as clang-format-N and the default one also as
# clang-format.
format=clang-format-$wanted_major
if ! command -v "$format" >/dev/null 2>&1; then
  format=clang-format
fi
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check_format: clang-format-$wanted_major not found; scripts/setup.sh installs it" >&2
  exit 1
fi
version=$("$format" --version)
if [[ ! $version =~ version\ ([0-9]+)\. ]] || [ "${BASH_REMATCH[1]}" != "$wanted_major" ]; then
  echo "check_format: the layout is clang-format $wanted_major's, this is: $version" >&2
  exit 1
fi
if [ ! -f .clang-format ]; then
  echo "check_format: no .clang-format in $PWD" >&2
  exit 1
fi

changed=()
while IFS= read -r -d '' file; do
  if ! "$format" --style=file "$file" | cmp -s - "$file"; then
    changed+=("${file#./}")
  fi
done < <(find driver bridge bridge_serial -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0 | sort -z)

if [ ${#changed[@]} -gt 0 ]; then
  echo "check_format: clang-format would change ${#changed[@]} file(s):" >&2
  printf '  %s\n' "${changed[@]}" >&2
  echo "check_format: run  $format -i <file>...  and commit the result" >&2
  exit 1
fi
echo "check_format: the shipped sources are as clang-format lays them out"
