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

# Several test programs may start at once; one of them makes the prefix, the others wait for it.
if [ ! -f "$prefix/.korvane-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9> "$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.korvane-ready" ]; then
    echo "wine-run: making the wine prefix $prefix" >&2
    wine wineboot --init > /dev/null 2>&1
    # Wine's headless display driver: without a display, windows (the service's hidden end-of-session
    # window among them) could not be created at all.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
    wineserver --wait
    touch "$prefix/.korvane-ready"
  fi
  flock -u 9
  exec 9>&-
fi

[ "${1:-}" = "--prepare" ] && exit 0
exec wine "$@"
