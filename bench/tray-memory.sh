#!/usr/bin/env bash
# Resident memory of the tray program on a desktop (Xvfb, openbox, xfce4-panel's tray, a
# session bus): after start, after 10,000 status requests, then after three pairing dialogs,
# each refused with Escape. Usage: bench/tray-memory.sh [build-dir]
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
source "$root/tests/desktop/common.sh"
desktop_test_setup "$build/vantorel" "$root/tests/claude/fake-claude"

rss() { awk '/VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$agent/status"; }

start_xvfb
start_panel
start_agent tray
wait_for 10 "icon registered with the tray" item_registered
sleep 1
echo "resident after start: $(rss)"

python3 - "$port" <<'PY'
import http.client, sys
port = int(sys.argv[1])
for _ in range(10_000):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/v1/status", headers={"Origin": "http://localhost:5173"})
    c.getresponse().read()
    c.close()
PY
echo "resident after 10,000 requests: $(rss)"

for site in 5001 5002 5003; do
  curl -s -X POST "http://127.0.0.1:$port/v1/pair" -H "Origin: http://localhost:$site" \
    -H 'Content-Type: application/json' -d '{"appName":"Bench"}' >/dev/null &
  pids+=($!)
  question() { xdotool search --onlyvisible --name '^Allow “Bench” to use your Claude plan\?$'; }
  wait_for 10 "pairing dialog" question
  id=$(question | head -n 1)
  xdotool windowactivate --sync "$id" key Escape
  gone() { ! question; }
  wait_for 10 "dialog closed" gone
done
echo "resident after three pairing dialogs: $(rss)"
