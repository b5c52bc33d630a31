#!/usr/bin/env bash
# X11 with a window manager and no tray (as stock GNOME without the AppIndicator extension):
# the Vantorel window shows at start with the agent's state and the connected site, keeps its
# size when the first answer arrives, its Disconnect button removes the site after a question
# titled by what it asks and centred on the screen, and a second launch brings it back, closed
# or minimized, and exits.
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

as_agent=(env HOME="$work/no-tray" VANTOREL_HOME="$work/no-tray/data")
sites() { "${as_agent[@]}" "$vantorel" sites; }
sites | grep -q "http://localhost:5173" || fail "the site is not there to begin with"

# The first answer fills the recent answers: the window keeps its size.
size() { xwininfo -id "$window" | awk '/Width:|Height:/ {printf "%s ", $2}'; }
before=$(size)
token=$("${as_agent[@]}" "$vantorel" pair http://localhost:5174 --name "Asker" 2>/dev/null)
curl -sfN -X POST "http://127.0.0.1:$port/v1/ask" -H 'Origin: http://localhost:5174' \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"prompt":"hi"}' >/dev/null || fail "the ask failed"
"${as_agent[@]}" "$vantorel" disconnect http://localhost:5174 >/dev/null
sleep 1
[ "$(size)" = "$before" ] || fail "the window went from $before to $(size)"

# The keyboard reaches the site's Disconnect… button: from Open at Login, where the focus
# starts, back past the recent answers and Disconnect All… to the site's row. The question it asks is titled by what
# it asks (not "Vantorel", as the window), centred, with Disconnect in focus.
xdotool windowactivate --sync "$window" key shift+Tab shift+Tab shift+Tab space
question_window() { xdotool search --onlyvisible --name '^Disconnect “My App”\?$'; }
wait_for 10 "question before disconnecting" question_window
question=$(question_window)
geometry=$(xdotool getwindowgeometry --shell "$question")
centre=$(eval "$geometry"; echo $((X + WIDTH / 2)) $((Y + HEIGHT / 2)))
read -r x y <<<"$centre"
[ $((x - 512)) -le 30 ] && [ $((512 - x)) -le 30 ] && [ $((y - 320)) -le 40 ] &&
  [ $((320 - y)) -le 40 ] || fail "the question's centre is at $centre, not the screen's (512 320)"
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

# Minimized, it comes back as well.
window=$(visible_windows)
xdotool windowminimize --sync "$window"
timeout 20 env HOME="$work/no-tray" VANTOREL_HOME="$work/no-tray/data" VANTOREL_PORT="$port" \
  "$vantorel" >"$work/third.log" 2>&1 || fail "the launch after minimizing failed"
wait_for 10 "minimized window brought back by a launch" visible_windows
# Vantorel's own processes with this data directory (Claude Code's checks inherit it too).
agents() {
  local environ
  for environ in $(grep -lzx "VANTOREL_HOME=$work/no-tray/data" /proc/[0-9]*/environ 2>/dev/null); do
    [ "$(readlink "${environ%/environ}/exe")" = "$(readlink -f "$vantorel")" ] && echo
  done | wc -l
}
[ "$(agents)" -eq 1 ] || fail "$(agents) agents run on the data directory"
echo "PASS: no tray"
