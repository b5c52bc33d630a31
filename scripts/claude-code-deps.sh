#!/usr/bin/env bash
# Installs the real Claude Code that the tests run offline (tests/support/claude-code, pinned by
# its package-lock.json) when it is missing or older than the lock file, and checks that it
# starts. Its package brings the native program for this machine; nothing else is downloaded.
set -euo pipefail
cd "$(dirname "$0")/../tests/support/claude-code"

stamp=node_modules/.package-lock.json
claude=node_modules/.bin/claude
if [ -f "$stamp" ] && [ -x "$claude" ] && [ ! package-lock.json -nt "$stamp" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "claude-code-deps: npm is missing (scripts/install-deps.sh test)" >&2; exit 1; }
echo "Installing Claude Code for the tests"
npm ci --no-audit --no-fund --loglevel=error
"$claude" --version >/dev/null || { echo "claude-code-deps: $claude does not start" >&2; exit 1; }
