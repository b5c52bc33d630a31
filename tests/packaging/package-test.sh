#!/usr/bin/env bash
# Builds the Debian package from the build tree, as `make package` does, and checks it as the
# distribution's tools would: its fields and files, the program in it, and lintian.
# Usage: package-test.sh BUILD_DIR WORK_DIR APP_ID VERSION
set -euo pipefail
build=$1 work=$2 id=$3 version=$4

. "$(dirname "$0")/common.sh"
require_tools cpack dpkg-deb dpkg-shlibdeps file lintian appstreamcli

# Its own output folder, so that it never meets `make package` or the install test.
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/vantorel_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$work")"

dpkg-deb --info "$deb" >"$work/info.txt"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vantorel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for name in Maintainer Description Section Homepage; do
  [ -n "$(field $name)" ] || fail "no $name field"
done
# The shared libraries, and the Qt plugins that nothing links to: the SVG icons, Wayland.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for package in libqt6svg6 qt6-wayland libqt6widgets6 libqt6gui6 libqt6core6 libssl3 libinih1 \
    libutf8proc2 libc6 libstdc++6; do
  grep -qxF "$package" <<<"$names" || fail "Depends lacks $package: $depends"
done

dpkg-deb --contents "$deb" >"$work/contents.txt"
for file in usr/bin/vantorel usr/share/applications/$id.desktop \
    usr/share/metainfo/$id.metainfo.xml usr/share/man/man1/vantorel.1.gz \
    usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/icons/hicolor/48x48/apps/$id.png \
    usr/share/doc/vantorel/copyright usr/share/doc/vantorel/changelog.gz \
    usr/share/doc/vantorel/README.md.gz; do
  grep -q " \./$file\$" "$work/contents.txt" || fail "the package lacks /$file"
done

dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/vantorel" --version)" = "vantorel $version" ] || fail "vantorel --version"
file "$work/root/usr/bin/vantorel" | grep -q ", stripped" || fail "the program is not stripped"
# The metainfo beside the launcher it names and the icon, as software centres read them.
out=$(appstreamcli validate-tree --no-net "$work/root" 2>&1) || fail "appstreamcli: $out"

# Errors and warnings both fail; the informational tags left are listed in the README.
lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt"; fail "lintian"; }
echo "PASS: $(basename "$deb"), Depends: $depends"
