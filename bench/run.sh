#!/usr/bin/env bash
# Runs every benchmark executable of a build directory: bench/run.sh [build-dir]
set -euo pipefail
build="${1:-build}"
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
