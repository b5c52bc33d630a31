# Shared by the packaging tests: skip (exit 77) when a tool is missing, fail with a message.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/install-deps.sh test installs it)"
      exit 77
    fi
  done
}
fail() { echo "FAIL: $*" >&2; exit 1; }
