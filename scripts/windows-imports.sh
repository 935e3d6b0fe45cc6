#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that Windows does not ship: korvane.exe is meant to run from
# a folder holding nothing but itself, so every DLL it names must be part of the system.
#
#   scripts/windows-imports.sh program.exe [program.exe...]
set -euo pipefail

# Every DLL here is part of every Windows 10 and later installation. msvcrt.dll is the system's own C
# runtime, the one mingw-w64 links against; a versioned runtime (msvcr120.dll, vcruntime140.dll,
# ucrtbase.dll on older systems) or a MinGW one (libstdc++-6.dll, libwinpthread-1.dll, libgcc_s_*.dll)
# would have to be shipped beside the program and is refused.
system_dlls="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll
ntdll.dll ole32.dll secur32.dll shell32.dll user32.dll userenv.dll ws2_32.dll"

[ $# -gt 0 ] || { echo "usage: $0 program.exe [program.exe...]" >&2; exit 2; }
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

status=0
for exe in "$@"; do
  [ -f "$exe" ] || { echo "windows-imports: $exe is missing" >&2; status=1; continue; }
  imports=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if [ -z "$imports" ]; then
    # A program always imports kernel32.dll at least; nothing at all means objdump could not read it.
    echo "windows-imports: $exe: no import table found" >&2
    status=1
    continue
  fi
  foreign=()
  for dll in $imports; do
    [[ " ${system_dlls//$'\n'/ } " == *" $dll "* ]] || foreign+=("$dll")
  done
  if [ ${#foreign[@]} -gt 0 ]; then
    echo "windows-imports: $exe imports ${foreign[*]}, which Windows does not ship" >&2
    status=1
    continue
  fi
  echo "windows-imports: $exe imports only system DLLs:" $imports
done
exit $status
