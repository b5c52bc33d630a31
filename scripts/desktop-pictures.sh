#!/usr/bin/env bash
# Renders into docs/images/ the Vantorel window on X11 without a tray, idle and while a page's
# answer runs, and the tray on real panels: xfce4-panel on X11 with the menu it draws from
# Vantorel's, idle and during an answer, and waybar on sway (Wayland) with a pairing question.
# Usage:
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
shoot_window() {
  import -window "$(xdotool search --onlyvisible --name '^Vantorel$' | head -n 1)" "$out/$1.png"
}
shoot_window window
kill "$agent"

# Two sites of its own, with answers that ended in each way, then one that runs: the window.
rm "$work/pairings.json"
mkdir -p "$work/fake"
start_agent running FAKE_CLAUDE_DIR="$work/fake"
as_agent=(env HOME="$work/running" VANTOREL_HOME="$work/running/data")
my_app=$("${as_agent[@]}" "$vantorel" pair http://localhost:5173 --name "My App" 2>/dev/null)
notes=$("${as_agent[@]}" "$vantorel" pair https://notes.example --name "Notes" 2>/dev/null)
ask() {  # ORIGIN TOKEN SCENARIO
  printf '%b' "$3" >"$work/fake/run.scn"
  curl -sN -X POST "http://127.0.0.1:$port/v1/ask" -H "Origin: $1" \
    -H "Authorization: Bearer $2" -H 'Content-Type: application/json' -d '{"prompt":"hi"}'
}
ask https://notes.example "$notes" 'echo\n' >/dev/null
ask http://localhost:5173 "$my_app" 'echo\n' >/dev/null
ask https://notes.example "$notes" 'err Rate limited\nexit 1\n' >/dev/null
ask http://localhost:5173 "$my_app" 'delta Hello\nsleep 2\n' >/dev/null &
sleep 1
"${as_agent[@]}" "$vantorel" stop >/dev/null
sleep 1
ask http://localhost:5173 "$my_app" 'delta Hello\nsleep 60\n' >/dev/null &
pids+=($!)
sleep 1.5
shoot_window window-running
kill "$agent"

# X11: the panel's tray, the menu opened with a right click on the icon: idle, then while a
# page's answer runs (the sites above, with their history).
start_panel
menu_shot() {
  xdotool mousemove 11 14 click 3
  sleep 1.5
  import -window root -crop 440x290+0+0 +repage "$out/$1.png"
  xdotool key Escape
}
write_pairing
start_agent x11
wait_for 10 "icon registered with the tray" item_registered
sleep 1
menu_shot tray-x11
kill "$agent"
cp "$work/running/data/pairings.json" "$work/pairings.json"
start_agent x11-running FAKE_CLAUDE_DIR="$work/fake"
wait_for 10 "icon registered with the tray" item_registered
ask http://localhost:5173 "$my_app" 'delta Hello\nsleep 60\n' >/dev/null &
pids+=($!)
answering() { menu_labels | grep "Answering for" >/dev/null; }
wait_for 10 "an answer running" answering
sleep 1
menu_shot menu-running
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
approval_shown() { sway_windows | grep -q "^Allow “Photo Captions”"; }
wait_for 10 "approval dialog" approval_shown
sleep 1
grim "$out/tray-wayland.png"
echo "Pictures written to $out"
