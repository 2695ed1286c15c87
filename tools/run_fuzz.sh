#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, in parallel; fails if any target
# crashes, times out, leaks or trips a sanitizer, and when the build holds no target at all.
#   tools/run_fuzz.sh BUILD_DIR SECONDS
# Each target starts from its seeds in fuzz/corpus/<name without fuzz_>/ (copied, so the seeds
# stay as committed) and uses fuzz/<name without fuzz_>.dict when present. A failing input is
# kept in fuzz/artifacts/; rerun it with BUILD_DIR/fuzz_<name> fuzz/artifacts/<file>.
set -uo pipefail
build=${1:?}; secs=${2:?}
root=$(cd "$(dirname "$0")/.." && pwd)
art="$root/fuzz/artifacts"; mkdir -p "$art"
pids=(); names=(); logs=()
for bin in "$build"/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null
  dict=()
  [ -f "$root/fuzz/${name#fuzz_}.dict" ] && dict=(-dict="$root/fuzz/${name#fuzz_}.dict")
  log="$work.log"
  ( "$bin" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$art/$name-" -print_final_stats=1 "$work" >"$log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
      echo "FUZZ FAIL $name (exit $rc)"; tail -n 40 "$log"
      ls "$art/$name-"* 2>/dev/null | sed "s|^|  reproduce: $bin |"
    fi
    rm -rf "$work"; exit $rc ) &
  pids+=($!); names+=("$name"); logs+=("$log")
done
if [ ${#pids[@]} -eq 0 ]; then
  echo "no fuzz targets in $build"
  exit 1
fi
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${logs[$i]}")
    echo "fuzz ${names[$i]}: ok (${secs}s, ${runs:-?} runs)"
  else
    fail=1
  fi
  rm -f "${logs[$i]}"
done
exit $fail
