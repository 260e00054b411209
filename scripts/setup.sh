#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; a machine that
# already has them pays one dpkg query and nothing else.
#
#   setup.sh            everything: the services, the tests, the benchmarks,
#                       the fuzzing, the format check and the 32-bit
#                       controller's build
#   setup.sh --service  only what building the services needs (a controller)
#   setup.sh --dev      only what development mode builds and runs: the
#                       services, the test doubles (built with the tests'
#                       CMake, hence GoogleTest) and the namespace tools
#   setup.sh --python   only python3, with which run.sh reads its template
set -euo pipefail

service_packages=(
  g++ cmake make pkg-config
  nlohmann-json3-dev libxmlrpc-c++8-dev
)
dev_packages=(
  googletest libgtest-dev libgmock-dev
  python3 iproute2 util-linux
)
test_packages=(
  libbenchmark-dev procps
  clang libclang-rt-14-dev
  clang-format-14
)

case "${1:-}" in
  --service) packages=("${service_packages[@]}") ;;
  --dev) packages=("${service_packages[@]}" "${dev_packages[@]}") ;;
  --python) packages=(python3) ;;
  "") packages=("${service_packages[@]}" "${dev_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [--service | --dev | --python]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  # --no-remove refuses instead of removing an installed package.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-remove \
    --no-install-recommends "${missing[@]}"
fi

# The 32-bit x86 controller's build (cmake/i686-linux-gnu.cmake): GCC's
# multilib, the i386 libraries the tests link, qemu-i386 to run them, and
# xmlrpc-c's i386 packages unpacked into a folder of their own (installing
# them would make apt remove the amd64 ones). Every glibc package is pinned
# to the installed amd64 libc6 version, so that nothing is upgraded.
install_i386() {
  # Only a 64-bit x86 machine builds for the controller this way.
  [ "$(dpkg --print-architecture)" = amd64 ] || return 0
  local xmlrpc_root=/opt/ftbridge-i386/xmlrpc-c
  local xmlrpc_version
  xmlrpc_version=$(dpkg-query -W -f='${Version}' libxmlrpc-c++8-dev)
  local stamp="$xmlrpc_root/.version"
  local libc
  libc=$(dpkg-query -W -f='${Version}' libc6:amd64)
  local wanted=(
    "gcc-multilib" "g++-multilib" "qemu-user"
    "libc6:i386=$libc" "libc6-i386=$libc" "libc6-dev-i386=$libc" "libc6-dev-x32=$libc" "libc6-x32=$libc"
    "libgtest-dev:i386" "libgmock-dev:i386" "libbenchmark-dev:i386"
  )
  local names=("${wanted[@]%%=*}")
  local installed
  installed=$(dpkg-query -W -f='${db:Status-Status}\n' "${names[@]}" 2>/dev/null | grep -cx installed || true)
  if [ "$installed" -eq ${#names[@]} ] && [ "$(cat "$stamp" 2>/dev/null)" = "$xmlrpc_version" ]; then
    return
  fi

  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
  fi
  $sudo_cmd apt-get update -qq
  if [ "$installed" -ne ${#names[@]} ]; then
    echo "setup: installing the i386 build's packages"
    # --no-remove refuses instead of removing; the plan must upgrade nothing.
    local plan
    plan=$(apt-get install -s --no-remove --no-install-recommends "${wanted[@]}")
    if grep -q '^Inst [^ ]* \[' <<<"$plan"; then
      echo "setup: installing the i386 packages would upgrade installed ones:" >&2
      grep '^Inst [^ ]* \[' <<<"$plan" >&2
      exit 1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-remove \
      --no-install-recommends "${wanted[@]}"
  fi

  if [ "$(cat "$stamp" 2>/dev/null)" != "$xmlrpc_version" ]; then
    echo "setup: unpacking xmlrpc-c $xmlrpc_version for i386 into $xmlrpc_root"
    local scratch
    scratch=$(mktemp -d)
    chmod 755 "$scratch"
    # apt fetches as its own user where it can write
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$scratch"; fi
    (cd "$scratch" && apt-get download -qq \
      "libxmlrpc-c++8-dev:i386=$xmlrpc_version" "libxmlrpc-core-c3-dev:i386=$xmlrpc_version")
    mkdir "$scratch/root"
    local deb
    for deb in "$scratch"/*.deb; do
      dpkg-deb -x "$deb" "$scratch/root"
    done
    echo "$xmlrpc_version" >"$scratch/root/.version"
    $sudo_cmd mkdir -p "$(dirname "$xmlrpc_root")"
    $sudo_cmd rm -rf "$xmlrpc_root.old"
    [ -e "$xmlrpc_root" ] && $sudo_cmd mv "$xmlrpc_root" "$xmlrpc_root.old"
    $sudo_cmd mv "$scratch/root" "$xmlrpc_root"
    $sudo_cmd rm -rf "$xmlrpc_root.old" "$scratch"
  fi
}
# Only the whole set: the services and development mode need none of it.
if [ -z "${1:-}" ]; then
  install_i386
fi
