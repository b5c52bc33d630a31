#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs each for a bounded time, starting from its seed corpus in tests/fuzz/<target>.
# Exits non-zero when a target finds a crash; the input is kept as <out>/<target>-crash-*
# and belongs in the target's seed corpus and in a test once the fault is fixed.
# Usage: tests/run-fuzz.sh [seconds per target, default 60] [out dir, default build-fuzz]
#                          [target ...; default all]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${2:-build-fuzz}"
shift $(( $# < 2 ? $# : 2 ))

declare -A sources=(
  [request_reader]="tests/http/RequestReaderFuzz.cpp src/http/RequestReader.cpp"
  [checks]="tests/server/ChecksFuzz.cpp src/server/Checks.cpp src/base/Text.cpp"
  [run_line]="tests/claude/RunLineFuzz.cpp src/claude/RunLine.cpp src/base/J.cpp src/base/Text.cpp"
  [hex]="tests/store/HexFuzz.cpp src/store/Digest.cpp"
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request_reader checks run_line hex)

mkdir -p "$out"
build() {
  # shellcheck disable=SC2086
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DASIO_STANDALONE -DVANTOREL_VERSION='"fuzz"' -Isrc ${sources[$1]} \
    -lutf8proc -lpsl -lcrypto -lpthread -o "$out/$1_fuzz"
}
# The targets build side by side, then run.
pids=()
for target in "${targets[@]}"; do
  [ -n "${sources[$target]:-}" ] || { echo "unknown fuzz target: $target" >&2; exit 2; }
  build "$target" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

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
