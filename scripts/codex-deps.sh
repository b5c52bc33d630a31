#!/usr/bin/env bash
# Installs the Codex CLI that the tests point at the agent (tests/support/codex, pinned by its
# package-lock.json) when it is missing or older than the lock file, and checks that it starts.
# Its package brings the native program for this machine; nothing else is downloaded.
set -euo pipefail
cd "$(dirname "$0")/../tests/support/codex"

stamp=node_modules/.package-lock.json
codex=node_modules/.bin/codex
if [ -f "$stamp" ] && [ -x "$codex" ] && [ ! package-lock.json -nt "$stamp" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "codex-deps: npm is missing (scripts/install-deps.sh test)" >&2; exit 1; }
echo "Installing the Codex CLI for the tests"
npm ci --no-audit --no-fund --loglevel=error
"$codex" --version >/dev/null || { echo "codex-deps: $codex does not start" >&2; exit 1; }
