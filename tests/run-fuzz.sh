#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (CMake option VANTOREL_FUZZ: AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time, starting from its seed
# corpus in tests/fuzz/<target>.
# Exits non-zero when a target finds a crash; the input is kept as <out>/<target>-crash-*
# and belongs in the target's seed corpus and in a test once the fault is fixed.
# Usage: tests/run-fuzz.sh [seconds per target, default 60] [out dir, default build-fuzz]
#                          [target ...; default all]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${2:-build-fuzz}"
shift $(( $# < 2 ? $# : 2 ))

all=(request_reader checks dialect run_line hex)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for target in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $target "* ]] || { echo "unknown fuzz target: $target" >&2; exit 2; }
done

# The targets link the same layer libraries as the agent, instrumented by VANTOREL_FUZZ.
mkdir -p "$out"
# -O1 with assertions on: quicker to build, and a broken invariant shows as a crash.
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVANTOREL_FUZZ=ON -DVANTOREL_BUILD_APP=OFF -DVANTOREL_BUILD_BENCH=OFF >"$out/configure.log" \
  || { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out" --target "${targets[@]/%/_fuzz}"

fuzz() {
  local target=$1
  # A working copy of the seeds: what the run adds stays out of the repository.
  local corpus="$out/${target}_corpus" log="$out/${target}.log" runs
  mkdir -p "$corpus"
  cp -n tests/fuzz/"$target"/* "$corpus"/ 2>/dev/null || true
  if "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=70000 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$out/${target}-" -print_final_stats=1 \
      "$corpus" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "fuzz $target: ${runs:-?} runs in ${seconds} s, no crash"
  else
    echo "fuzz $target: FAILED, see $log" >&2
    tail -40 "$log" >&2
    return 1
  fi
}

# One target per core at a time: each still gets a whole core for its time.
status=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
