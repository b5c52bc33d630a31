#!/usr/bin/env bash
# What a screen reader finds, through AT-SPI (the accessibility bus of the session, with Qt's
# bridge switched on as the desktop's setting would): the Vantorel window, shown at start
# without a tray, is a window whose controls are named and reached with Tab in screen order,
# the focus starting on none that changes anything; a page's pairing question is a dialog
# named by what it asks, its texts readable and "Don't Allow" in focus.
# Usage: accessibility-test.sh VANTOREL FAKE_CLAUDE
source "$(dirname "$0")/common.sh"
desktop_test_setup "$@"
start_xvfb
write_pairing
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
start_agent a11y
# The site's own answer, so that the recent answers show too.
as_agent=(env HOME="$work/a11y" VANTOREL_HOME="$work/a11y/data")
token=$("${as_agent[@]}" "$vantorel" pair http://localhost:5174 --name "Asker" 2>/dev/null)
curl -sfN -X POST "http://127.0.0.1:$port/v1/ask" -H 'Origin: http://localhost:5174' \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"prompt":"hi"}' >/dev/null || fail "the ask failed"
window_shown() { xdotool search --onlyvisible --name '^Vantorel$'; }
wait_for 10 "Vantorel window" window_shown
xdotool windowactivate --sync "$(window_shown | head -n 1)"
/usr/bin/python3 "$desktop_dir/atspi.py" window || fail "the window, read through AT-SPI"

curl -s -X POST "http://127.0.0.1:$port/v1/pair" -H 'Origin: https://photos.example' \
  -H 'Content-Type: application/json' -d '{"appName":"Photo Captions"}' >/dev/null &
pids+=($!)
/usr/bin/python3 "$desktop_dir/atspi.py" dialog \
  "Allow “Photo Captions” to use your Claude plan?" || fail "the question, read through AT-SPI"
echo "PASS: accessibility"
