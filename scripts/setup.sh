#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; a machine that
# already has them pays one dpkg query and nothing else.
#
#   setup.sh            everything: the services, the tests, development mode
#   setup.sh --service  only what building the services needs (a controller)
set -euo pipefail

service_packages=(
  g++ cmake make pkg-config
  nlohmann-json3-dev libxmlrpc-c++8-dev
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 iproute2 util-linux procps
  clang libclang-rt-14-dev
)

case "${1:-}" in
  --service) packages=("${service_packages[@]}") ;;
  "") packages=("${service_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [--service]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
