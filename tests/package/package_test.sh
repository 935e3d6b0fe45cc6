#!/usr/bin/env bash
# The service package as an operator meets it (README, "Install as a service"): `make package`; the
# .deb's files, conffiles and lint; then, in a throwaway Debian 12 system booted with systemd-nspawn
# (private network: nothing leaves it), the README's commands: install with apt, `systemd-analyze verify`
# on the unit, the settings file, `systemctl enable --now`, the service running as its own user with
# CAP_NET_RAW only, a restart after a crash, a port below 1024 only with the documented drop-in, and
# purge, after which not one file of the package, nor its user, is left.
#
# Needs root. The throwaway system is made once by debootstrap from Debian's mirror (about three
# minutes) and kept under /var/cache/korvane-ci (KORVANE_CI_CACHE), keyed by the package's dependencies.
# Run by .ci/run after `make test`. Exit status: 0 passed, 1 failed, 77 not root.
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { echo "[$(printf '%5d' "$SECONDS")s] $*"; }
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (debootstrap, systemd-nspawn)" >&2
  exit 77
fi

# Prints the README's command as the test runs it: as root, so without sudo.
readme_shows() {
  grep -qF -- "$1" README.md || fail "README.md no longer shows: $1"
  printf '%s\n' "${1//sudo /}"
}

scripts/install-deps.sh package

command=$(readme_shows "make package")
step "$command"
$command >/dev/null 2>&1 || fail "$command failed"
deb=$(ls -t build/production/korvane_*_amd64.deb | head -n 1)
step "built $deb"

# The files, with their modes: the settings file may hold the modem login.
expected_files='./etc/default/korvane -rw-------
./lib/systemd/system/korvane.service -rw-r--r--
./usr/bin/korvane -rwxr-xr-x
./usr/share/doc/korvane/changelog.gz -rw-r--r--
./usr/share/doc/korvane/copyright -rw-r--r--
./usr/share/lintian/overrides/korvane -rw-r--r--
./usr/share/man/man1/korvane.1.gz -rw-r--r--'
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6, $1 }' | LC_ALL=C sort)
[ "$files" = "$expected_files" ] || fail "the package holds:
$files
expected:
$expected_files"
[ "$(dpkg-deb -f "$deb" Package Architecture | tr '\n' ' ')" = "Package: korvane Architecture: amd64 " ] ||
  fail "unexpected control fields: $(dpkg-deb -f "$deb" Package Architecture)"
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/korvane ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
step "contents: the program, the unit, the settings file (a conffile), docs"

# Lintian frowns on being run as root but lints the same.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  fail "lintian found errors or warnings"
step "lintian: no error, no warning"

# The throwaway system: a minimal Debian with systemd and the package's dependencies, so that apt
# installs the package without a mirror.
cache=${KORVANE_CI_CACHE:-/var/cache/korvane-ci}
mirror=${KORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | LC_ALL=C sort -u |
  paste -sd, -)
include="systemd,$depends"
base=$cache/bookworm-$(printf 'minbase %s' "$include" | sha256sum | cut -c1-12)
if [ ! -d "$base" ]; then
  step "debootstrap (once; kept in $base)"
  mkdir -p "$cache"
  rm -rf "$cache"/bookworm-*
  debootstrap --variant=minbase --include="$include" bookworm "$base.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $cache/debootstrap.log"
  mv "$base.new" "$base"
fi

work=$(mktemp -d /var/tmp/korvane-package.XXXXXX)
root=$work/root
nspawn=""
site=""
leader=""
cleanup() {
  [ -n "$site" ] && kill "$site" 2>/dev/null
  if [ -n "$nspawn" ]; then
    # The system is thrown away, so it need not shut down in order: ending its init ends every process
    # of its namespace, and then nspawn.
    if [ -n "$leader" ]; then kill -KILL "$leader" 2>/dev/null; else kill "$nspawn" 2>/dev/null; fi
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  mountpoint -q "$root" && umount "$root"
  rm -rf "$work"
}
trap cleanup EXIT
# In memory: on disk, removing the booted system's files waits for their writeback (20 s here).
mkdir "$root"
mount -t tmpfs -o size=2g,mode=755 korvane-package "$root"
cp -a "$base/." "$root/"

machine=kvpkg$$
systemd-nspawn --quiet --directory="$root" --machine="$machine" --register=no --keep-unit \
  --private-network --boot </dev/null >"$work/console.log" 2>&1 &
nspawn=$!

# The booted system's init is nspawn's child, process 1 of its own namespace.
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" || true)
  [ -n "$leader" ] && grep -qP '^NSpid:\t\d+\t1$' "/proc/$leader/status" 2>/dev/null && break
  leader=""
  sleep 0.1
done
[ -n "$leader" ] || fail "systemd-nspawn started no system: $(tail -n 20 "$work/console.log")"
in_box() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }
in_box_net() { nsenter --target "$leader" --net -- "$@"; }
state=""
for _ in $(seq 120); do
  state=$(in_box systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.5
done
case $state in running | degraded) ;; *) fail "the throwaway system did not boot (state: $state)" ;; esac
step "throwaway Debian booted with systemd ($state)"

# What the system holds before the package, but for what apt, dpkg and the journal keep on their own.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/log \
    -o -path ./var/cache -o -path ./root/korvane \) -prune -o -printf '%p %y %m %U %G %l\n' | LC_ALL=C sort)
}
snapshot >"$work/before.txt"
mkdir "$work/accounts"
cp -p "$root"/etc/{passwd,group,shadow,gshadow} "$work/accounts/"

mkdir -p "$root/root/korvane/build/production"
cp "$deb" "$root/root/korvane/build/production/"
package_file=/root/korvane/build/production/$(basename "$deb")

command=$(readme_shows "sudo apt install ./build/production/korvane_*.deb")
in_box sh -c "cd /root/korvane && $command" <<<Y >"$work/install.log" 2>&1 ||
  fail "$command: $(tail -n 20 "$work/install.log")"
in_box dpkg-query -W -f='${Status}' korvane | grep -q 'install ok installed' || fail "korvane is not installed"
step "$command: installed"

verify=$(in_box systemd-analyze verify --man=no korvane.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
step "systemd-analyze verify korvane.service: clean"

account=$(in_box getent passwd korvane) || fail "no user korvane after installation"
IFS=: read -r _ _ uid _ _ home shell <<<"$account"
[ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] && [ ! -e "$root$home" ] ||
  fail "korvane is not a system user without a login and a home: $account"
[ "$(stat -c '%a %U' "$root/etc/default/korvane")" = "600 root" ] ||
  fail "/etc/default/korvane is $(stat -c '%a %U' "$root/etc/default/korvane")"

# The settings: another API port, and the update check answered by a stand-in for the product site
# inside the private network.
mkdir -p "$work/site"
echo '{"force_update": false}' >"$work/site/params.json"
# Started without the in_box_net function: a function in the background runs in a subshell, and $! would
# name that shell rather than the server, which the clean-up would then leave running.
nsenter --target "$leader" --net -- python3 -m http.server 8081 --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
site=$!
sed -i 's/^KORVANE_API_PORT=.*/KORVANE_API_PORT=8080/' "$root/etc/default/korvane"
echo 'KORVANE_UPDATE_INFO_URL=http://127.0.0.1:8081/params.json' >>"$root/etc/default/korvane"

in_box dpkg -i "$package_file" >"$work/reinstall.log" 2>&1 || fail "reinstalling: $(tail "$work/reinstall.log")"
grep -q '^KORVANE_API_PORT=8080$' "$root/etc/default/korvane" || fail "reinstalling replaced the edited settings"
step "conffile: the edited settings survive a reinstallation"

api_answers() {
  in_box_net curl -s --max-time 2 "http://127.0.0.1:$1/api/v1/proxy-server" | grep -q '"success":true'
}
wait_for_api() {
  for _ in $(seq 60); do
    api_answers "$1" && return 0
    sleep 0.5
  done
  fail "the service's API does not answer on port $1: $(in_box journalctl -u korvane --no-pager | tail -n 20)"
}
main_pid() { in_box systemctl show -p MainPID --value korvane.service; }
status_of() { in_box grep "^$2:" "/proc/$1/status" | cut -f 2-; }
for _ in $(seq 50); do
  in_box_net curl -sf http://127.0.0.1:8081/params.json >/dev/null && break
  sleep 0.1
done

command=$(readme_shows "sudo systemctl enable --now korvane")
in_box sh -c "$command" >"$work/enable.log" 2>&1 || fail "$command: $(cat "$work/enable.log")"
wait_for_api 8080
pid=$(main_pid)
[ "$(status_of "$pid" Uid)" = "$uid	$uid	$uid	$uid" ] || fail "the service runs with Uid $(status_of "$pid" Uid)"
# Bit 13 is CAP_NET_RAW, bit 10 CAP_NET_BIND_SERVICE.
for field in CapAmb:0000000000002000 CapEff:0000000000002000 CapBnd:0000000000002400 NoNewPrivs:1; do
  [ "$(status_of "$pid" "${field%%:*}")" = "${field#*:}" ] ||
    fail "the service's ${field%%:*} is $(status_of "$pid" "${field%%:*}"), expected ${field#*:}"
done
state_dir=$(in_box stat -c '%a %U' /var/lib/korvane 2>&1) || true
[ "$state_dir" = "700 korvane" ] || fail "the state directory /var/lib/korvane: $state_dir"
step "the state directory for kept port numbers: /var/lib/korvane, 700, owned by korvane"
in_box systemctl reload korvane >"$work/reload.log" 2>&1 || fail "systemctl reload korvane: $(cat "$work/reload.log")"
sleep 1
{ [ "$(main_pid)" = "$pid" ] && api_answers 8080; } || fail "systemctl reload korvane without a configuration file ended the service"
step "systemctl reload korvane without a configuration file: the service runs on"
command=$(readme_shows "journalctl -u korvane")
for _ in $(seq 20); do
  in_box sh -c "$command --no-pager" | grep -q "Started API server at port 8080" && break
  sleep 0.5
done
in_box sh -c "$command --no-pager" | grep -q "Started API server at port 8080" ||
  fail "$command shows no start: $(in_box journalctl -u korvane --no-pager | tail)"
step "$command: running as korvane (uid $uid) with CAP_NET_RAW only, the API on the settings' port 8080"

in_box systemctl kill --signal=KILL korvane.service
for _ in $(seq 40); do
  [ "$(in_box systemctl show -p NRestarts --value korvane.service)" -ge 1 ] && break
  sleep 0.5
done
wait_for_api 8080
[ "$(main_pid)" != "$pid" ] || fail "the service was not restarted after it was killed"
step "Restart=on-failure: killed, restarted, answering again"

# Port 80 without CAP_NET_BIND_SERVICE: the API cannot listen (the service goes on without it); with the
# README's drop-in it answers.
sed -i 's/^KORVANE_API_PORT=.*/KORVANE_API_PORT=80/' "$root/etc/default/korvane"
in_box systemctl restart korvane.service
refused=""
for _ in $(seq 40); do
  refused=$(in_box journalctl -u korvane --no-pager | grep "API server has stopped" || true)
  [ -n "$refused" ] && break
  sleep 0.5
done
grep -qi "permission denied" <<<"$refused" || fail "port 80 without CAP_NET_BIND_SERVICE: ${refused:-no refusal logged}"
! api_answers 80 || fail "the API listens on port 80 without CAP_NET_BIND_SERVICE"
while IFS= read -r line; do
  command=$(readme_shows "$line")
  in_box sh -c "$command" >>"$work/drop-in.log" 2>&1 || fail "$command: $(cat "$work/drop-in.log")"
done <<'README'
sudo mkdir -p /etc/systemd/system/korvane.service.d
printf '[Service]\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n' | sudo tee /etc/systemd/system/korvane.service.d/low-port.conf
sudo systemctl daemon-reload && sudo systemctl restart korvane
README
wait_for_api 80
step "port 80: refused without the drop-in, served with it"
rm -r "$root/etc/systemd/system/korvane.service.d"
in_box systemctl daemon-reload

command=$(readme_shows "sudo apt purge korvane")
in_box sh -c "$command" <<<Y >"$work/purge.log" 2>&1 || fail "$command: $(tail -n 20 "$work/purge.log")"
[ "$(in_box systemctl show -p LoadState --value korvane.service)" = not-found ] ||
  fail "the unit is still known after purge"
! api_answers 80 || fail "the service still answers after purge"
snapshot >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" >"$work/left.diff" || fail "purge left changes behind:
$(cat "$work/left.diff")"
for f in passwd group shadow gshadow; do
  cmp -s "$work/accounts/$f" "$root/etc/$f" || fail "purge left /etc/$f changed: $(diff "$work/accounts/$f" "$root/etc/$f")"
done
step "$command: service stopped; no file, link or user of the package left"
step "passed"
