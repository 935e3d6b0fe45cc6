#!/usr/bin/env bash
# Runs every fuzz target of the "fuzz" preset for SECONDS each (default 60), one after the other, from
# its seeds in tests/fuzz/corpus/<name>/. What the fuzzer finds new goes to build/fuzz/corpus/<name>/,
# never into the seeds. The first crash, sanitizer report or broken property ends the run with status 1;
# its input is kept as build/fuzz/crashes/<name>-crash-<hash>, to be fixed and added to the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build/fuzz/tests/fuzz
out=build/fuzz
mkdir -p "$out/crashes" "$out/logs"

shopt -s nullglob
targets=("$bin"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $bin: build them with: cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 1
fi

for target in "${targets[@]}"; do
  name=${target##*/fuzz_}
  mkdir -p "$out/corpus/$name"
  log=$out/logs/$name.log
  # -timeout: an input that takes a minute is a hang, and counts as a crash.
  if ! "$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$name-" "$out/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz target $name failed; its log is $log, the input is in $out/crashes/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$name: ${runs:-?} inputs in ${seconds}s, no crash"
done
