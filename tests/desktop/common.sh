# Shared by the desktop tests: real display servers, panels and a session bus, each test in
# its own folder. A test script runs itself again inside `dbus-run-session`, with the
# environment that the bus gives to the services it starts (xfconfd reads the panel's
# configuration from XDG_CONFIG_HOME).
# Usage, at the top of a test: source common.sh; desktop_test_setup "$@"
set -euo pipefail

desktop_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; } >&2
  done
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, or fails the test.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || fail "no $what within $limit s"
    sleep 0.1
  done
}

pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# desktop_test_setup VANTOREL FAKE_CLAUDE: sets vantorel, work and the agent's home, then
# continues on a private session bus, where the script starts again from the top (the two
# paths travel in the environment).
desktop_test_setup() {
  if [ -z "${DESKTOP_TEST_WORK:-}" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/config" "$work/system-config" "$work/runtime"
    chmod 700 "$work/runtime"
    local status=0
    # No XDG_CONFIG_DIRS: the panel starts from this test's configuration only.
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u DBUS_SESSION_BUS_ADDRESS \
      DESKTOP_TEST_WORK="$work" DESKTOP_TEST_VANTOREL="$1" DESKTOP_TEST_FAKE_CLAUDE="$2" \
      XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/system-config" \
      XDG_RUNTIME_DIR="$work/runtime" dbus-run-session -- "$0" || status=$?
    exit "$status"
  fi
  work=$DESKTOP_TEST_WORK
  vantorel=$DESKTOP_TEST_VANTOREL
  fake_claude=$DESKTOP_TEST_FAKE_CLAUDE
  trap stop_all EXIT
  export QT_QPA_PLATFORMTHEME=
}

start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 "X display" test -s "$work/display"
  export DISPLAY=:$(cat "$work/display")
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
}

# xfce4-panel along the top with one plugin, the tray, which hosts StatusNotifierItems and
# XEmbed icons.
start_panel() {
  local conf=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
  mkdir -p "$conf"
  cp "$desktop_dir/xfce4-panel.xml" "$conf/"
  xfce4-panel >>"$work/panel.log" 2>&1 &
  panel=$!
  pids+=($panel)
  wait_for 20 "tray host on the bus" host_registered
}

# stop_tray_host PID: ends a panel that hosts the tray, and waits until the bus has seen it go.
stop_tray_host() {
  kill "$1"
  wait "$1" 2>/dev/null || true
  wait_for 10 "tray host gone" not_on_bus org.kde.StatusNotifierWatcher
}

stop_panel() { stop_tray_host "$panel"; }

not_on_bus() {
  ! gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.NameHasOwner "$1" |
    grep -q true
}

watcher_property() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "$1"
}

host_registered() { watcher_property IsStatusNotifierHostRegistered | grep -q true; }

# The items registered with the tray, one "service/path" a line.
sni_items() {
  watcher_property RegisteredStatusNotifierItems | grep -o "'[^']*'" | tr -d "'"
}

item_registered() { [ -n "$(sni_items)" ]; }

# The shown rows of the item's menu, as the tray reads them over com.canonical.dbusmenu, one a
# line (separators left out, "(greyed)" before a disabled row).
menu_labels() { /usr/bin/python3 "$desktop_dir/tray.py" rows; }

# start_agent NAME [VAR=VALUE...]: the tray program with the stand-in for Claude Code (ready),
# its own data directory and a free port; its output goes to NAME.log.
start_agent() {
  local name=$1
  shift
  local home=$work/$name
  mkdir -p "$home/.local/bin" "$home/data"
  cp "$fake_claude" "$home/.local/bin/claude"
  [ -f "$work/pairings.json" ] && cp "$work/pairings.json" "$home/data/"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env HOME="$home" VANTOREL_HOME="$home/data" VANTOREL_PORT="$port" VANTOREL_ANSWER_DELAY_MS=0 \
    TERMINAL=/bin/true "$@" "$vantorel" >"$work/$name.log" 2>&1 &
  agent=$!
  pids+=($agent)
  wait_for 20 "answer from the agent ($name)" curl -sf "http://127.0.0.1:$port/v1/status" \
    -H 'Origin: http://localhost:5173'
}

agent_alive() { kill -0 "$agent" 2>/dev/null; }

# A site in the data directory of the next agents.
write_pairing() {
  cat >"$work/pairings.json" <<'JSON'
{"http://localhost:5173": {"appName": "My App", "createdAt": "2026-12-16T10:00:00.000Z",
  "tokenSha256": "0000000000000000000000000000000000000000000000000000000000000000"}}
JSON
}

# sway on a headless output. sway will not run as root, so as root it runs as nobody, in a
# runtime folder of its own; this test's programs (root) may still connect to its socket.
start_sway() {
  local dir=$work/sway
  mkdir -p "$dir/runtime"
  printf 'output HEADLESS-1 resolution 1024x640\n' >"$dir/config"
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    chmod 711 "$work"
    chmod 755 "$dir"
    chown 65534:65534 "$dir/runtime"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  chmod 700 "$dir/runtime"
  "${as[@]}" env -i PATH=/usr/bin:/bin HOME="$dir" XDG_RUNTIME_DIR="$dir/runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$dir/config" >"$work/sway.log" 2>&1 &
  pids+=($!)
  wait_for 10 "Wayland socket" test -S "$dir/runtime/wayland-1"
  wait_for 10 "sway's IPC socket" compgen -G "$dir/runtime/sway-ipc.*.sock"
  export WAYLAND_DISPLAY=$dir/runtime/wayland-1
  SWAYSOCK=$(compgen -G "$dir/runtime/sway-ipc.*.sock")
  export SWAYSOCK
}

# waybar along the top with its tray, which is both the StatusNotifierWatcher and a host.
start_waybar() {
  printf '%s\n' '{"layer": "top", "position": "top", "height": 26, "modules-right": ["tray"],' \
    '"tray": {"icon-size": 18, "spacing": 6}}' >"$work/waybar.json"
  waybar -c "$work/waybar.json" >>"$work/waybar.log" 2>&1 &
  waybar=$!
  pids+=($waybar)
  wait_for 20 "tray host on the bus" host_registered
}

stop_waybar() { stop_tray_host "$waybar"; }

# The titles of the windows that the compositor shows for Vantorel, one a line; with
# "floating", only those it floats rather than tiles.
sway_windows() {
  swaymsg -t get_tree -r | /usr/bin/python3 -c '
import json, sys
def walk(n, floating):
    if n.get("app_id") == "io.github.vantorel.Vantorel" and n.get("visible"):
        if floating or sys.argv[1:] != ["floating"]:
            print(n.get("name"))
    for c in n.get("nodes", []):
        walk(c, floating)
    for c in n.get("floating_nodes", []):
        walk(c, True)
walk(json.load(sys.stdin), False)' "$@"
}
