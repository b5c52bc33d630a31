#!/usr/bin/env bash
# Wayland (sway's headless output): without a tray the window shows, floating as a utility
# window rather than tiled over the screen; the icon joins a tray (waybar) that starts after
# Vantorel and comes back when the tray restarts; a left click on it opens the window; dialogs
# open as windows of the compositor, titled by what they ask. Without
# Qt's Wayland plugin, Vantorel uses X11 where there is one, and otherwise the console, never
# Qt's abort.
# Usage: wayland-test.sh VANTOREL FAKE_CLAUDE
source "$(dirname "$0")/common.sh"
desktop_test_setup "$@"
start_sway

# No tray at start: the window shows; waybar's tray starts later and gets the icon.
start_agent tray-later
grep -q "the Vantorel icon will appear when one starts" "$work/tray-later.log" ||
  fail "no word that the icon waits for a tray"
only_the_window() { [ "$(sway_windows)" = "Vantorel" ]; }
wait_for 10 "Vantorel window at start without a tray" only_the_window
[ "$(sway_windows floating)" = "Vantorel" ] || fail "sway tiles the window"
start_waybar
wait_for 10 "icon registered with a tray that started later" item_registered
menu_labels | grep -qxF "Quit Vantorel" || fail "the tray reads no menu"

# A left click (the tray calls Activate) opens the window, not a menu window of its own.
swaymsg '[app_id="io.github.vantorel.Vantorel"] kill' >/dev/null
no_window() { [ -z "$(sway_windows)" ]; }
wait_for 10 "window closed" no_window
agent_alive || fail "closing the window ended the agent"
item=$(sni_items | head -n 1)
gdbus call --session -d "${item%%/*}" -o "/${item#*/}" -m org.kde.StatusNotifierItem.Activate \
  100 10 >/dev/null
wait_for 10 "window after a left click on the icon" only_the_window
sleep 0.5
only_the_window || fail "more than the window opened: $(sway_windows | paste -sd '|')"

stop_waybar
start_waybar
wait_for 10 "icon registered after the tray restarted" item_registered

# A pairing question opens a window of its own on the compositor.
curl -s -X POST "http://127.0.0.1:$port/v1/pair" -H 'Origin: https://photos.example' \
  -H 'Content-Type: application/json' -d '{"appName":"Photo Captions"}' >/dev/null &
pids+=($!)
approval_shown() { sway_windows | grep -qxF "Allow “Photo Captions” to use your Claude plan?"; }
wait_for 10 "approval dialog on Wayland" approval_shown
sway_windows floating | grep -q "^Allow “Photo Captions”" || fail "sway tiles the question"
kill "$agent"

# Qt's plugins without the Wayland one: a copy of the program beside a qt.conf that points
# Qt there (QT_PLUGIN_PATH only adds folders to the installed one).
plugins=$QT_PLUGINS_DIR
[ -d "$plugins/platforms" ] || fail "Qt's plugin folder not found ($plugins)"
mkdir -p "$work/no-wayland/bin" "$work/no-wayland/plugins"
cp -r "$plugins/." "$work/no-wayland/plugins/"
rm -f "$work/no-wayland/plugins/platforms/"libqwayland*
cp "$vantorel" "$work/no-wayland/bin/vantorel"
printf '[Paths]\nPlugins=%s\n' "$work/no-wayland/plugins" >"$work/no-wayland/bin/qt.conf"
vantorel=$work/no-wayland/bin/vantorel

# Wayland only: the console, with one line saying why.
start_agent no-plugin </dev/null
agent_alive || fail "the agent without the Wayland plugin ended"
grep -q "so it runs in the terminal" "$work/no-plugin.log" || fail "no line saying why"
grep -qE "Vantorel runs (in the terminal|without a terminal)" "$work/no-plugin.log" ||
  fail "not the console mode"
kill "$agent"

# Wayland and X11 (Xwayland, or here Xvfb): the windows open on X11.
start_xvfb
start_agent no-plugin-x11
curl -s -X POST "http://127.0.0.1:$port/v1/pair" -H 'Origin: https://photos.example' \
  -H 'Content-Type: application/json' -d '{"appName":"Photo Captions"}' >/dev/null &
pids+=($!)
wait_for 10 "approval dialog on X11" xdotool search --onlyvisible --name '^Allow “Photo Captions”'
agent_alive || fail "the agent on X11 ended"
grep -q "so it runs in the terminal" "$work/no-plugin-x11.log" && fail "fell back to the console"
echo "PASS: wayland"
