#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; with the argument "package" also what the
# package test needs (tests/package/package_test.sh). Idempotent: when everything is present it only asks dpkg and
# returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libc-ares-dev libpugixml-dev
  libgtest-dev libgmock-dev libtomlplusplus-dev
  python3 python3-socks python3-prometheus-client curl openssl iproute2 iptables procps libcap2-bin
  chromium
)
# The page is built with Node and npm. A machine may already have them from elsewhere (the nodejs package
# of another repository bundles npm), so Debian's packages are added only when the commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${1:-}" = package ]; then
  packages+=(lintian debootstrap systemd systemd-container)
fi

source "$(dirname "$0")/apt.sh"
find_missing "${packages[@]}"
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
apt_install "${missing[@]}"
