#!/usr/bin/env bash
# Runs a Windows program under wine, in a wine prefix of the project's own that is made on first use
# (the first start takes a few seconds more). CMake's test runner uses this for the Windows test build.
#
#   scripts/wine-run.sh program.exe [arguments...]
#   scripts/wine-run.sh --prepare        only make the prefix
#
# The prefix is ${KORVANE_WINE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/wine-prefix}. The program's
# exit status is passed through. Wine's own diagnostics stay off unless WINEDEBUG says otherwise.
set -euo pipefail

prefix=${KORVANE_WINE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/wine-prefix}
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No display here: keep wine from looking for one, and from offering to install Mono or Gecko.
export DISPLAY=
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

command -v wine > /dev/null || { echo "wine-run: wine is missing (scripts/windows-deps.sh installs it)" >&2; exit 127; }

# Wine starts with its program loaded at a fixed low address and keeps 0x7ffe0000 for the page Windows
# shares with every process. With address randomisation the C heap begins anywhere in the gigabyte above
# the program, and about one start in five thousand finds it on that page: wine then ends at once with
# status 1 ("failed to map the shared user data"). Without randomisation the heap begins right after the
# program, far below. setarch replaces itself with wine, so signals still reach wine.
fixed_layout=(setarch "$(uname -m)" --addr-no-randomize)

# The prefix's settings below; a prefix made with older ones is brought up to date on its next use.
settings=2
# Several test programs may start at once; one of them makes the prefix, the others wait for it.
if [ "$(cat "$prefix/.korvane-ready" 2> /dev/null)" != "$settings" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9> "$prefix.lock"
  flock 9
  if [ "$(cat "$prefix/.korvane-ready" 2> /dev/null)" != "$settings" ]; then
    echo "wine-run: making the wine prefix $prefix" >&2
    "${fixed_layout[@]}" wine wineboot --init > /dev/null 2>&1
    # Wine's headless display driver: without a display, windows (the service's hidden end-of-session
    # window among them) could not be created at all.
    "${fixed_layout[@]}" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
    # A program that crashes prints wine's backtrace and ends. Otherwise the crash dialog, which the
    # headless driver shows to nobody, would wait for a click until the test runner's time-out.
    "${fixed_layout[@]}" wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f > /dev/null 2>&1
    echo "$settings" > "$prefix/.korvane-ready"
  fi
  flock -u 9
  exec 9>&-
fi

[ "${1:-}" = "--prepare" ] && exit 0

# The first program of a wine session starts wine's own background programs (services, the desktop), which
# inherit its output and keep it open until the session ends: a test runner would wait for them. So the
# session is started here, with their output going nowhere, and the program joins it. The session ends
# ${KORVANE_WINE_LINGER:-3} seconds after its last program. Should the start fail, the program starts the
# session as before.
exec 9> "$prefix.lock"
flock 9
if wineserver -p"${KORVANE_WINE_LINGER:-3}" 2> /dev/null; then
  "${fixed_layout[@]}" wine wineboot < /dev/null > /dev/null 2>&1 || true
fi
flock -u 9
exec 9>&-

exec "${fixed_layout[@]}" wine "$@"
