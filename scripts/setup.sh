#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing burrowgate needs.
# Idempotent: prints nothing and changes nothing when everything is there.
# Works as root and, for other users, through sudo.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git
  # libraries
  libssl-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libre2-dev
  # tests and benchmarks; ip brings up loopback in CI's network namespace
  libgtest-dev libgmock-dev libbenchmark-dev curl iproute2
  # compile check of the Windows console code
  g++-mingw-w64-x86-64
  # the demo's web server (scripts/demo.sh)
  python3
  # the test of the inspector's page in a real browser
  chromium
  # an independent HTTP proxy for the outbound-proxy test (the binary, no service)
  tinyproxy-bin
  # the Debian package and its checks (scripts/check_package.sh): dpkg-shlibdeps,
  # lintian, hardening-check (devscripts, whose recommends are not needed), the
  # man page, and the shells whose completions it installs
  dpkg-dev lintian devscripts man-db file bash-completion zsh fish
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
