#!/usr/bin/env bash
# Installs the Debian packages a set of tasks needs, only those that are missing; for the tests
# also the real Claude Code they run offline (scripts/claude-code-deps.sh) and the Codex CLI they
# point at the agent (scripts/codex-deps.sh).
# Usage: scripts/install-deps.sh build|package|test|bench|pictures ...
set -euo pipefail

# librsvg2-bin renders the icons; libqt6svg6 and qt6-wayland are the Qt plugins the program
# loads at run time. A default configure also builds the tests and benchmarks, so their
# libraries belong here too: `make run` on a fresh machine would not configure without them.
build=(cmake ninja-build g++ pkg-config make libasio-dev nlohmann-json3-dev libssl-dev
       libutf8proc-dev libpsl-dev libinih-dev qt6-base-dev libqt6svg6 qt6-wayland librsvg2-bin
       libgtest-dev libgmock-dev libbenchmark-dev)
# CPack's DEB generator: dpkg-shlibdeps computes the dependencies, file finds the programs.
package=(dpkg-dev file)
# zsh only stands beside the user's own login shell, which the Claude Code lookup must still use.
# dex runs XDG autostart entries as window-manager sessions do, for the login item's test.
# Real desktops for the desktop tests and the tray's memory figures: X11 (Xvfb, openbox,
# xfce4-panel and its settings daemon) and Wayland (sway, waybar), a session bus and the tools
# that look at them: the tray's view over D-Bus (python3-gi) and a screen reader's through
# AT-SPI (at-spi2-core, python3-pyatspi).
desktop=(xvfb openbox xfce4-panel xfconf sway waybar dbus-daemon libglib2.0-bin x11-utils xdotool wmctrl
         util-linux curl python3 python3-gi at-spi2-core python3-pyatspi)
test=(python3 clang libclang-rt-14-dev clang-format clang-tidy chromium nodejs npm zsh dex
      desktop-file-utils appstream man-db lintian "${desktop[@]}" "${package[@]}")
# Packages that another source (such as a vendor's Node.js, which brings its own npm) may
# already satisfy: skipped when the command is there.
declare -A command_of=([nodejs]=node [npm]=npm [python3]=python3)
# The benchmarks run the real Claude Code as the tests do (npm installs it).
bench=(libbenchmark-dev wrk nginx-light valgrind nodejs npm "${desktop[@]}")
pictures=(xvfb trayer imagemagick xdotool curl grim "${desktop[@]}")

want=()
for set in "$@"; do
  case "$set" in
    build) want+=("${build[@]}") ;;
    package) want+=("${build[@]}" "${package[@]}") ;;
    test) want+=("${build[@]}" "${test[@]}") ;;
    bench) want+=("${build[@]}" "${bench[@]}") ;;
    pictures) want+=("${build[@]}" "${pictures[@]}") ;;
    *) echo "install-deps: unknown set '$set'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  [ -n "${command_of[$p]:-}" ] && command -v "${command_of[$p]}" >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for set in "$@"; do
  if [ "$set" = test ]; then
    "$(dirname "$0")/claude-code-deps.sh"
    exec "$(dirname "$0")/codex-deps.sh"
  fi
done
exit 0
