#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, in parallel; fails if any crashes.
#   tools/run_fuzz.sh BUILD_DIR SECONDS
set -uo pipefail
build=${1:?}; secs=${2:?}
root=$(cd "$(dirname "$0")/.." && pwd)
art="$root/fuzz/artifacts"; mkdir -p "$art"
pids=(); names=()
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null
  dict=()
  [ -f "$root/fuzz/${name#fuzz_}.dict" ] && dict=(-dict="$root/fuzz/${name#fuzz_}.dict")
  ( "$bin" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$art/$name-" -print_final_stats=0 "$work" >"$work.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then echo "FUZZ FAIL $name (exit $rc)"; tail -n 40 "$work.log"; fi
    rm -rf "$work" "$work.log"; exit $rc ) &
  pids+=($!); names+=("$name")
done
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then echo "fuzz ${names[$i]}: ok (${secs}s)"; else fail=1; fi
done
[ ${#pids[@]} -gt 0 ] || echo "no fuzz targets"
exit $fail
