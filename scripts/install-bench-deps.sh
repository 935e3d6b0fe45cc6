#!/usr/bin/env bash
# Installs what `make bench` needs beyond the build: the peer proxies it compares against, the origin web
# server, a DNS server for the bench's modem and the load generators. Idempotent: when everything is present
# it only asks dpkg and returns.
#
# The bench runs its own instances of these programs inside its network namespaces, with its own
# configuration files. Several of the packages start a system service when they are installed (squid,
# danted, nginx); none may be left listening on the machine, so no service is allowed to start during the
# install, and on a machine with systemd the units of the packages installed here are disabled.
set -euo pipefail

packages=(
  squid          # HTTP proxy with origin connection pooling (the bench also runs it with pooling off)
  tinyproxy-bin  # the tinyproxy executable without its system service
  dante-server   # SOCKS5 server (danted)
  microsocks     # small SOCKS5 server
  nginx          # the origin
  dnsmasq-base   # the bench modem's DNS server, the executable without a system service
  wrk            # HTTP keep-alive load
  gdb            # the soak asks the service's allocator to give free pages back (malloc_trim)
  curl gcc libc6-dev python3 iproute2 iptables procps
)
# package:unit of the system services these packages bring; disabled again when this script installed them.
services=(squid:squid dante-server:danted nginx:nginx)

source "$(dirname "$0")/apt.sh"
find_missing "${packages[@]}"
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing for the bench: ${missing[*]}"

# invoke-rc.d asks /usr/sbin/policy-rc.d whether a package may start its service; 101 says no. A policy
# the machine already has stays as it is.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
  as_root chmod 755 "$policy"
  own_policy=1
fi
remove_policy() {
  if [ -n "$own_policy" ]; then
    as_root rm -f "$policy"
  fi
}
trap remove_policy EXIT

apt_install "${missing[@]}"

if [ -d /run/systemd/system ]; then
  for service in "${services[@]}"; do
    package=${service%%:*}
    if [[ " ${missing[*]} " == *" $package "* ]]; then
      as_root systemctl disable --now "${service#*:}" >/dev/null 2>&1 || true
    fi
  done
fi
