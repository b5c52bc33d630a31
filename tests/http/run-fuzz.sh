#!/usr/bin/env bash
# Builds the request reader's fuzz target with clang's libFuzzer and runs it.
# Usage: tests/http/run-fuzz.sh [seconds, default 60] [build dir, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
out="${2:-build-fuzz}"
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -DASIO_STANDALONE -Isrc \
  tests/http/RequestReaderFuzz.cpp src/http/RequestReader.cpp -lutf8proc -lpthread \
  -o "$out/request_reader_fuzz"
printf 'POST /v1/ask?x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}' \
  >"$out/corpus/seed"
"$out/request_reader_fuzz" -max_total_time="$seconds" -max_len=70000 "$out/corpus"
