#!/usr/bin/env bash
# X11 with xfce4-panel's tray: the icon registers as a StatusNotifierItem, the tray reads the
# right menu rows over D-Bus, the icon comes back when the panel restarts, and it appears in a
# panel that starts after Vantorel.
# Usage: x11-tray-test.sh VANTOREL FAKE_CLAUDE
source "$(dirname "$0")/common.sh"
desktop_test_setup "$@"
start_xvfb
write_pairing

# A panel that is already there.
start_panel
start_agent tray-first
wait_for 10 "icon registered with the tray" item_registered
expected=$(printf '%s\n' "Vantorel is running" "Claude Code is ready" "Connected Sites" \
  "My App — http://localhost:5173" "Disconnect All…" "Open at Login" \
  "Not affiliated with Anthropic." "Quit Vantorel")
# The rows read last stay in menu.log, which a failure shows.
menu_is_right() { menu_labels >"$work/menu.log" && [ "$(cat "$work/menu.log")" = "$expected" ]; }
wait_for 10 "menu rows as expected" menu_is_right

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
icon_in_panel() {
  item_registered ||
    xwininfo -root -tree | grep -qE '"Vantorel": \("vantorel" "Vantorel"\) +[0-9]{2}x[0-9]{2}\+'
}
start_panel
wait_for 10 "icon in a panel started after Vantorel" icon_in_panel
echo "PASS: x11 tray"
