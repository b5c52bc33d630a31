#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR, as `make install` does, and checks the
# installed files with the tools the desktop's own packages use.
# Usage: install-test.sh BUILD_DIR WORK_DIR APP_ID VERSION
set -euo pipefail
build=$1 work=$2 id=$3 version=$4

. "$(dirname "$0")/common.sh"
require_tools desktop-file-validate appstreamcli man

rm -rf "$work"
mkdir -p "$work"
prefix=/usr/local
root=$work/root$prefix
DESTDIR=$work/root cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }

sizes=(16 22 24 32 48 64 128 256)
expected=(bin/vantorel share/applications/$id.desktop share/metainfo/$id.metainfo.xml
          share/man/man1/vantorel.1.gz share/doc/vantorel/copyright share/doc/vantorel/changelog.gz
          share/doc/vantorel/README.md.gz
          share/icons/hicolor/scalable/apps/$id.svg)
for size in "${sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
for file in "${expected[@]}"; do
  [ -s "$root/$file" ] || fail "$prefix/$file was not installed"
done
found=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
stray=$(comm -23 <(echo "$found") <(printf '%s\n' "${expected[@]}" | sort))
[ -z "$stray" ] || fail "unexpected files installed: $stray"

[ "$("$root/bin/vantorel" --version)" = "vantorel $version" ] || fail "vantorel --version"

# Each PNG is as large as the folder it lies in says (width and height from its header).
for size in "${sizes[@]}"; do
  png=$root/share/icons/hicolor/${size}x${size}/apps/$id.png
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$png")
  width=$(( (w1 << 24) | (w2 << 16) | (w3 << 8) | w4 ))
  height=$(( (h1 << 24) | (h2 << 16) | (h3 << 8) | h4 ))
  [ "$width.$height" = "$size.$size" ] || fail "$png is ${width}x$height"
done

desktop=$root/share/applications/$id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
for line in "Exec=vantorel" "Icon=$id"; do
  grep -qx "$line" "$desktop" || fail "$desktop lacks $line"
done

metainfo=$root/share/metainfo/$id.metainfo.xml
# --no-net: the screenshots are addresses on the project's site, which tests do not reach.
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<id>$id</id>" "$metainfo" || fail "$metainfo does not name $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "$metainfo does not launch $id.desktop"

page=$root/share/man/man1/vantorel.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man -l: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warns: $(cat "$work/man.err")"
for text in "vantorel disconnect ORIGIN" "VANTOREL_PORT" "VANTOREL_HOME" "XDG_CONFIG_HOME" \
    "TERMINAL" "settings.ini" "installScriptURL" "pairings.json" "pairings.lock" "sandbox" \
    "vantorel $version" "GET /v1/status" "POST /v1/chat/completions" "~/.local/bin/claude" \
    "QT_STYLE_OVERRIDE" "Vantorel is not running"; do
  # (Justified and wrapped: read with each run of blanks and line ends as one space.)
  tr -s ' \n' '  ' <"$work/man.txt" | grep -qF -- "$text" ||
    fail "the manual page does not mention $text"
done
echo "PASS: $(echo "$found" | wc -l) files under $prefix"
