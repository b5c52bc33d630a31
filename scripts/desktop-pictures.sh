#!/usr/bin/env bash
# Renders into docs/images/ the Vantorel window on X11 without a tray, and the tray on real
# panels: xfce4-panel on X11 with the menu it draws from Vantorel's, waybar on sway (Wayland)
# with a pairing question. Usage:
# scripts/desktop-pictures.sh [BUILD]
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$root/docs/images
source "$root/tests/desktop/common.sh"
desktop_test_setup "$build/vantorel" "$root/tests/claude/fake-claude"
write_pairing

# X11 without a tray: the Vantorel window.
start_xvfb
start_agent window
wait_for 10 "Vantorel window" xdotool search --onlyvisible --name '^Vantorel$'
sleep 1
import -window "$(xdotool search --onlyvisible --name '^Vantorel$' | head -n 1)" "$out/window.png"
kill "$agent"

# X11: the panel's tray, the menu opened with a right click on the icon.
start_panel
start_agent x11
wait_for 10 "icon registered with the tray" item_registered
sleep 1
xdotool mousemove 11 14 click 3
sleep 1.5
import -window root -crop 420x250+0+0 +repage "$out/tray-x11.png"
xdotool key Escape
kill "$agent"

# Wayland: waybar's tray on sway, and a pairing question. (The headless output has no pointer
# to open the tray's menu with.)
start_sway
start_waybar
start_agent wayland env -u DISPLAY
wait_for 10 "icon registered with the tray" item_registered
curl -s -X POST "http://127.0.0.1:$port/v1/pair" -H 'Origin: https://photos.example' \
  -H 'Content-Type: application/json' -d '{"appName":"Photo Captions"}' >/dev/null &
pids+=($!)
approval_shown() { sway_windows | grep -qx "Vantorel"; }
wait_for 10 "approval dialog" approval_shown
sleep 1
grim "$out/tray-wayland.png"
echo "Pictures written to $out"
