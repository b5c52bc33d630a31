#!/usr/bin/env bash
# Checks the committed formatting and, given a configured build directory, the naming style
# that .clang-tidy writes down.
# Usage: scripts/lint.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

sources=$(find src tests bench -name '*.cpp' -o -name '*.h')
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources
echo "lint: formatting is as committed"

[ $# -eq 0 ] && exit 0
# clang 14 does not announce C++20 coroutines to libstdc++ or Asio; these defines let it read
# the same code g++ compiles.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -p "$1" -quiet \
  -extra-arg=-D__cpp_impl_coroutine=201902L -extra-arg=-Wno-builtin-macro-redefined \
  -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
  "$(pwd)/(src|tests|bench)/" >"$log" 2>&1 || {
  grep -E "error:|warning:" "$log" | sort -u >&2
  echo "lint: clang-tidy found names outside the style" >&2
  exit 1
}
echo "lint: names follow .clang-tidy"
