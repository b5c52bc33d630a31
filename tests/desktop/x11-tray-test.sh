#!/usr/bin/env bash
# X11 with xfce4-panel's tray: the icon registers as a StatusNotifierItem, the tray reads the
# right menu rows over D-Bus, none greyed out, and "Open Vantorel" opens the window; a state
# that changes while the tray opens the menu changes its rows in place; while a page's answer
# runs, the rows and tooltip say for whom, until `vantorel stop` ends it and the site's row
# counts it; the icon comes back when the panel restarts, and it appears in a panel that starts
# after Vantorel.
# Usage: x11-tray-test.sh VANTOREL FAKE_CLAUDE
source "$(dirname "$0")/common.sh"
desktop_test_setup "$@"
start_xvfb
write_pairing

# A panel that is already there.
start_panel
mkdir -p "$work/fake"
printf 'delta Hello\nsleep 30\n' >"$work/fake/run.scn"
start_agent tray-first FAKE_CLAUDE_DIR="$work/fake"
wait_for 10 "icon registered with the tray" item_registered
expected=$(printf '%s\n' "Vantorel is running" "Open Vantorel" "Claude Code is ready" \
  "Connected Sites" "Choose a site to disconnect it:" "My App — http://localhost:5173" \
  "Disconnect All…" "Open at Login" "Not affiliated with Anthropic." "Quit Vantorel")
# The rows read last stay in menu.log, which a failure shows.
menu_is_right() { menu_labels >"$work/menu.log" && [ "$(cat "$work/menu.log")" = "$expected" ]; }
wait_for 10 "menu rows as expected" menu_is_right

# Claude Code goes away as the menu opens (opening it checks again): the rows change in place,
# since Xfce's tray loses the click when the menu it is opening is rebuilt.
mv "$work/tray-first/.local/bin/claude" "$work/claude-away"
/usr/bin/python3 "$desktop_dir/tray.py" open-while "Claude Code isn't installed" ||
  fail "the menu did not change in place while open"
mv "$work/claude-away" "$work/tray-first/.local/bin/claude"
/usr/bin/python3 "$desktop_dir/tray.py" open-while "Claude Code is ready" ||
  fail "the menu did not change back in place"

# Open Vantorel, a row of the menu on every desktop, shows the window.
window_shown() { xdotool search --onlyvisible --name '^Vantorel$' >/dev/null; }
window_shown && fail "a window shows before Open Vantorel"
/usr/bin/python3 "$desktop_dir/tray.py" click "Open Vantorel"
wait_for 10 "window after Open Vantorel" window_shown

# A page's answer runs: the menu and the tooltip say for whom, with Stop.
agent_env=(env HOME="$work/tray-first" VANTOREL_HOME="$work/tray-first/data")
token=$("${agent_env[@]}" "$vantorel" pair http://localhost:5174 --name "Busy Page" 2>/dev/null)
curl -sN -X POST "http://127.0.0.1:$port/v1/ask" -H 'Origin: http://localhost:5174' \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"prompt":"hi"}' >"$work/answer.log" 2>&1 &
page=$!
pids+=($page)
running="Answering for Busy Page (http://localhost:5174)…"
rows_start() { menu_labels >"$work/menu.log" && [ "$(head -n 2 "$work/menu.log")" = "$1" ]; }
wait_for 10 "menu rows during the answer" rows_start "$running"$'\nStop'
tooltip() {
  local item
  item=$(sni_items | head -n 1)
  gdbus call --session -d "${item%%/*}" -o "/${item#*/}" -m org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem ToolTip
}
tooltip | grep -qF "$running" || fail "tooltip during the answer: $(tooltip)"

# Stopped from the command line: the page's stream ends, the site's row counts the run.
"${agent_env[@]}" "$vantorel" stop http://localhost:5174 | grep -qx "Stopped 1 answer." ||
  fail "vantorel stop did not stop the answer"
page_ended() { [ ! -e "/proc/$page" ] || grep -q ') Z' "/proc/$page/stat"; }
wait_for 10 "end of the page's stream" page_ended
wait_for 10 "menu rows after the answer" rows_start "Vantorel is running"$'\nOpen Vantorel'
grep -qx "Busy Page — http://localhost:5174 · 1 answer, last just now" "$work/menu.log" ||
  fail "the site's row does not count the run"

# The panel restarts: the icon registers with the new one.
stop_panel
start_panel
wait_for 10 "icon registered after the panel restarted" item_registered

# Vantorel first, the panel later: on X11 the icon goes into the tray through XEmbed.
kill "$agent"
stop_panel
start_agent panel-later
grep -q "the Vantorel icon will appear when one starts" "$work/panel-later.log" ||
  fail "no word that the icon waits for a tray"
# (grep reads all: with -q it would stop at the match, and under pipefail the SIGPIPE that
# xwininfo then gets would fail the check.)
icon_in_panel() {
  item_registered ||
    xwininfo -root -tree | grep -E '"Vantorel": \("vantorel" "Vantorel"\) +[0-9]{2}x[0-9]{2}\+' >/dev/null
}
start_panel
wait_for 10 "icon in a panel started after Vantorel" icon_in_panel
echo "PASS: x11 tray"
