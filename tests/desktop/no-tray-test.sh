#!/usr/bin/env bash
# X11 with a window manager and no tray (as stock GNOME without the AppIndicator extension):
# the Vantorel window shows at start with the agent's state and the connected site, its
# Disconnect button removes the site, and a second launch brings it back and exits.
# Usage: no-tray-test.sh VANTOREL FAKE_CLAUDE
source "$(dirname "$0")/common.sh"
desktop_test_setup "$@"
start_xvfb
write_pairing
start_agent no-tray
visible_windows() { xdotool search --onlyvisible --name '^Vantorel$' 2>/dev/null; }
wait_for 10 "Vantorel window at start" visible_windows
window=$(visible_windows)
[ "$(wc -l <<<"$window")" -eq 1 ] || fail "more than one window at start"
width=$(xwininfo -id "$window" | awk '/Width:/ {print $2}')
[ "$width" -ge 420 ] || fail "the window is $width pixels wide"
grep -q "the Vantorel icon will appear when one starts" "$work/no-tray.log" ||
  fail "no word that the icon waits for a tray"

sites() { env HOME="$work/no-tray" VANTOREL_HOME="$work/no-tray/data" "$vantorel" sites; }
sites | grep -q "http://localhost:5173" || fail "the site is not there to begin with"

# The keyboard reaches the site's Disconnect… button: from Disconnect All…, where the focus
# starts, on to Open at Login and back past Disconnect All… to the site's row, the last in the
# focus chain. The question it asks has Disconnect in focus.
xdotool windowactivate --sync "$window" key Tab shift+Tab shift+Tab space
two_windows() { [ "$(visible_windows | wc -l)" -eq 2 ]; }
wait_for 10 "question before disconnecting" two_windows
question=$(visible_windows | grep -vx "$window")
xdotool windowactivate --sync "$question" key space
site_gone() { [ "$(sites)" = "No connected sites" ]; }
wait_for 10 "site removed by the window's Disconnect" site_gone
agent_alive || fail "the agent ended"

# A second launch, once the window was closed: it says so, exits 0 and brings the window up,
# and no second agent stays.
wmctrl -i -c "$window"
no_window() { [ -z "$(visible_windows)" ]; }
wait_for 10 "window closed" no_window
agent_alive || fail "closing the window ended the agent"
status=0
timeout 20 env HOME="$work/no-tray" VANTOREL_HOME="$work/no-tray/data" VANTOREL_PORT="$port" \
  "$vantorel" >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the second launch exited with $status"
grep -qx "Vantorel is already running." "$work/second.log" || fail "the second launch said nothing"
wait_for 10 "window brought up by the second launch" visible_windows
# Vantorel's own processes with this data directory (Claude Code's checks inherit it too).
agents() {
  local environ
  for environ in $(grep -lzx "VANTOREL_HOME=$work/no-tray/data" /proc/[0-9]*/environ 2>/dev/null); do
    [ "$(readlink "${environ%/environ}/exe")" = "$(readlink -f "$vantorel")" ] && echo
  done | wc -l
}
[ "$(agents)" -eq 1 ] || fail "$(agents) agents run on the data directory"
echo "PASS: no tray"
