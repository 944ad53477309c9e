#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with dpkg -i, checks
# that the installed files are complete and that the installed keyer shows its
# usage box for "?" (and ends without touching the settings), then removes the
# package again. Needs root; skipped (77) otherwise, and when a package of
# that name was installed before (it is not replaced).
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
if [ "$(id -u)" -ne 0 ]; then echo "not root: the package is not installed"; exit 77; fi

# One package test on the machine at a time, across build trees.
exec 9>/tmp/korvane-package-test.lock
flock 9

if dpkg-query -W -f='${Status}' korvane 2>/dev/null | grep -q "install ok installed"; then
  echo "a korvane package is installed already; it is left alone"; exit 77
fi

DATA=$(mktemp -d /tmp/korvane-package-data.XXXXXX)
INSTALLED=0
KEYER=0
cleanup() {
  [ "$KEYER" -gt 0 ] && kill "$KEYER" 2>/dev/null || true
  [ "$INSTALLED" = 1 ] && dpkg -r korvane >/dev/null 2>&1 || true
  rm -rf "$DATA"
}
trap cleanup EXIT

DEB=$(KORVANE_PACKAGE_DIR="$BUILD_DIR/package" "$SOURCE_DIR/scripts/package" | tail -n1)
[ -f "$DEB" ] || { echo "no package built"; exit 1; }

dpkg -i "$DEB"
INSTALLED=1

for file in /usr/bin/halvorn /usr/bin/ulmiro /usr/bin/halvorn-remote \
            /usr/share/korvane/halvorn_dlg.ui /usr/share/korvane/ulmiro_dlg.ui /usr/share/korvane/demo/lower_third.html \
            /usr/share/applications/halvorn.desktop /usr/share/applications/ulmiro.desktop \
            /usr/share/icons/hicolor/48x48/apps/halvorn.png /usr/share/icons/hicolor/scalable/apps/ulmiro.svg \
            /usr/share/man/man1/halvorn.1.gz /usr/share/man/man1/ulmiro.1.gz /usr/share/man/man1/halvorn-remote.1.gz \
            /usr/share/metainfo/com.korvane.Halvorn.metainfo.xml /usr/share/metainfo/com.korvane.Ulmiro.metainfo.xml \
            /usr/lib/systemd/user/halvorn.service /usr/share/doc/korvane/remote-protocol.md; do
  if [ ! -e "$file" ]; then echo "missing after dpkg -i: $file"; exit 1; fi
done
grep -q '^ExecStart=/usr/bin/halvorn --headless' /usr/lib/systemd/user/halvorn.service
/usr/bin/halvorn-remote --help | grep -q 'bookmark-delete ID'

# "?" shows the usage box captioned "Help" and ends once it is closed, with
# no window of its own and no settings written.
if [ -z "${DISPLAY:-}" ]; then echo "no display: the installed keyer is not started"; exit 0; fi
env -u KORVANE_RESOURCE_DIR XDG_DATA_HOME="$DATA" KORVANE_SOFTCARD=0 /usr/bin/halvorn '?' >"$DATA/keyer.log" 2>&1 &
KEYER=$!
# Other tests' windows come and go on the same display: a search that meets
# one as it is destroyed fails with BadWindow, so it is simply asked again.
BOX=""
for _ in $(seq 1 600); do
  BOX=$(xdotool search --onlyvisible --pid "$KEYER" --name '^Help$' 2>/dev/null | head -n1 || true)
  [ -n "$BOX" ] && break
  kill -0 "$KEYER" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$BOX" ]; then echo "the installed keyer showed no usage box:"; cat "$DATA/keyer.log"; exit 1; fi
# No window manager: the box gets the focus directly, then its OK key.
xdotool windowfocus --sync "$BOX"
xdotool key Return
for _ in $(seq 1 300); do kill -0 "$KEYER" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$KEYER" 2>/dev/null; then echo "the installed keyer did not end after its usage box"; exit 1; fi
set +e
wait "$KEYER"
status=$?
set -e
KEYER=0
if [ "$status" -ne 0 ]; then echo "the installed keyer ended with $status"; cat "$DATA/keyer.log"; exit 1; fi
if [ -e "$DATA/Korvane/settings.db" ]; then echo "the usage request wrote settings"; exit 1; fi

dpkg -r korvane >/dev/null
INSTALLED=0
if [ -e /usr/bin/halvorn ]; then echo "dpkg -r left /usr/bin/halvorn behind"; exit 1; fi
echo "the package installs, its keyer shows the usage, and it is removed again"
