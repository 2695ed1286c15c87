#!/usr/bin/env bash
# Runs the engine benchmarks and the Python benchmarks (each prints its ratios against a peer).
# bench/*.py are the Python benchmarks; bench/peers/ holds the servers they measure against.
#   tools/run_bench.sh BUILD_DIR VENV_PYTHON
set -euo pipefail
build=${1:?}; py=${2:?}
root=$(cd "$(dirname "$0")/.." && pwd)
for bin in "$build"/bench_*; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.5
done
"$py" "$root/tools/link_venv.py" "$root/$build/python"
# A failed benchmark must not leave the venv on the benchmark build.
trap '"$py" "$root/tools/link_venv.py" "$root/build/python"' EXIT
for f in "$root"/bench/*.py; do
  [ -f "$f" ] || continue
  echo "== $(basename "$f")"
  "$py" "$f"
done
