#!/usr/bin/env bash
# The Linux package: `cmake --install` and `cpack -G DEB` put the program, its QML, the icon, the
# desktop entry and the AppStream metadata in their usual places; the package, unpacked into a
# temporary root, starts offscreen and answers on the command line.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrio-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# cmake --install into a staging root.
DESTDIR="$work/staged" cmake --install "$build" --prefix /usr > /dev/null
for f in usr/bin/kestrio-studio usr/share/applications/com.kestrio.Studio.desktop \
         usr/share/icons/hicolor/256x256/apps/com.kestrio.Studio.png usr/share/metainfo/com.kestrio.Studio.metainfo.xml; do
  [ -e "$work/staged/$f" ] || fail "cmake --install did not put $f"
done
[ -f "$(dirname "$(readlink -f "$work/staged/usr/bin/kestrio-studio")")/qml/main.qml" ] || fail "the QML is not beside the installed program"

# The package.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" > /dev/null
deb=$(ls "$work"/pkg/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6quick6 qml6-module-qtquick-controls qml6-module-qtquick-layouts libcurl4 libzip4 libssl3; do
  case "$depends" in *"$d"*) ;; *) fail "the package does not depend on $d: $depends" ;; esac
done
dpkg-deb -x "$deb" "$work/root"
root="$work/root"
desktop-file-validate "$root/usr/share/applications/com.kestrio.Studio.desktop" || fail "desktop entry"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.kestrio.Studio.metainfo.xml" > "$work/appstream.txt" 2>&1 \
  || { cat "$work/appstream.txt" >&2; fail "AppStream metadata"; }

# The installed program: the command line, then the window offscreen, which quits by itself once it
# has drawn its first frame and run for a second (KESTRIO_STALL_METER). No server is reachable.
export HOME="$work/home" QT_QPA_PLATFORM=offscreen
export KESTRIO_MANIFEST_URL="http://127.0.0.1:9/manifest.json" KESTRIO_VIDEO_API_URL="http://127.0.0.1:9"
mkdir -p "$HOME"
version=$("$root/usr/bin/kestrio-studio" --version)
case "$version" in *1.1.0*) ;; *) fail "--version said: $version" ;; esac
KESTRIO_STALL_METER=1000 timeout 300 "$root/usr/bin/kestrio-studio" > "$work/out.txt" 2>&1 \
  || { cat "$work/out.txt" >&2; fail "the installed program did not start and end cleanly"; }
log="$HOME/.kestrio-studio/logs/kestrio-studio.log"
grep -q "Kestrio Studio 启动成功！" "$log" || { cat "$work/out.txt" >&2; fail "no start-up line in $log"; }
grep -q "\[stall\] 首帧用时" "$log" || { cat "$work/out.txt" >&2; fail "the window drew no frame"; }
echo "the package installs into a temporary root and starts: $(basename "$deb")"
