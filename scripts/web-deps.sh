#!/usr/bin/env bash
# Installs the npm packages of the browser tests (web/package-lock.json) when they are missing
# or older than the lock file. The browser is Debian's chromium (scripts/install-deps.sh test);
# no tool may download one of its own.
set -euo pipefail
cd "$(dirname "$0")/../web"

stamp=node_modules/.package-lock.json
if [ -f "$stamp" ] && [ -d node_modules/playwright-core ] && [ -d node_modules/openai ] && [ -d node_modules/@anthropic-ai/sdk ] && [ ! package-lock.json -nt "$stamp" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "web-deps: npm is missing (scripts/install-deps.sh test)" >&2; exit 1; }
echo "Installing the npm packages of web/"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
