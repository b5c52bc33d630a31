#!/usr/bin/env bash
# Renders the tray menu in each Claude Code state and the approval dialog into docs/images/,
# under Xvfb with the trayer tray and a stand-in Claude Code. Usage: scripts/pictures.sh [BUILD]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/images
"$root/scripts/install-deps.sh" pictures
if [ ! -x "$build/vantorel" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target vantorel
fi
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number, told by Xvfb itself.
Xvfb -displayfd 3 -screen 0 800x500x24 -wr -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORMTHEME=
trayer --edge top --align right --widthtype request --height 28 --transparent false \
  --tint 0x404040 --SetDockType true >/dev/null 2>&1 &
pids+=($!)
sleep 1

# Writes the stand-in Claude Code for one state into $1/.local/bin, where it is looked for first.
stand_in() {
  local home=$1 state=$2
  mkdir -p "$home/.local/bin"
  case $state in
    not-installed) return ;;
    checking) printf '#!/bin/sh\nsleep 60\n' ;;
    not-signed-in) printf '#!/bin/sh\n[ "$1" = --version ] && echo 2.0.0 && exit 0\necho "{\\"loggedIn\\":false}"\n' ;;
    ready) printf '#!/bin/sh\n[ "$1" = --version ] && echo 2.0.0 && exit 0\necho "{\\"loggedIn\\":true}"\n' ;;
  esac >"$home/.local/bin/claude"
  chmod 755 "$home/.local/bin/claude"
}

agent=
port=47900
start_agent() {
  local state=$1 home=$work/$1
  mkdir -p "$home/data" "$home/config"
  stand_in "$home" "$state"
  if [ "$state" = ready ]; then
    cat >"$home/data/pairings.json" <<'JSON'
{
  "http://localhost:5173": {"appName": "My App", "createdAt": "2026-12-16T10:00:00.000Z",
                            "tokenSha256": "0000000000000000000000000000000000000000000000000000000000000000"},
  "https://notes.example": {"appName": "Notes", "createdAt": "2026-12-16T11:00:00.000Z",
                            "tokenSha256": "1111111111111111111111111111111111111111111111111111111111111111"}
}
JSON
  fi
  port=$((port + 1))
  HOME=$home VANTOREL_HOME=$home/data XDG_CONFIG_HOME=$home/config VANTOREL_PORT=$port \
    TMPDIR=$work PATH=/usr/bin:/bin TERMINAL=/bin/true "$build/vantorel" 2>"$home/log" &
  agent=$!
  pids+=($agent)
  sleep 3
}

stop_agent() {
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}

# Dismisses the start-up offer, if one is showing, with Escape ("Later").
dismiss_dialogs() {
  local id
  for id in $(xdotool search --onlyvisible --name "^(Claude Code isn't installed|Not signed in to Claude)\$" 2>/dev/null); do
    xdotool windowfocus --sync "$id" key Escape || true
  done
  sleep 0.5
}

# The tray icon sits at the right end of trayer's strip; a left click opens the menu.
open_menu() {
  xdotool mousemove 786 14 click 1
  sleep 1
  xdotool mousemove 400 400
  sleep 0.5
}

shoot() {
  import -window root -crop "$2" +repage "$out/$1.png"
}

for state in checking not-installed not-signed-in ready; do
  start_agent "$state"
  dismiss_dialogs
  open_menu
  if [ "$state" = ready ]; then
    # Past the status, Open Vantorel and the Claude Code row to Connected Sites, and past its
    # hint to the first site.
    xdotool key Down Down Down Down Right Down
    sleep 0.7
  fi
  shoot "menu-$state" 500x250+300+0
  xdotool key Escape Escape
  if [ "$state" = ready ]; then
    curl -s -X POST "http://127.0.0.1:$port/v1/pair" -H 'Origin: https://photos.example' \
      -H 'Content-Type: application/json' -d '{"appName":"Photo Captions"}' >/dev/null &
    sleep 1.5
    id=$(xdotool search --onlyvisible --name '^Allow “Photo Captions”' | head -1)
    import -window "$id" "$out/approval.png"
    xdotool windowfocus --sync "$id" key Escape || true
  fi
  stop_agent
done
"$root/scripts/desktop-pictures.sh" "$build"
echo "Pictures written to $out"
