#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that the installed keyer
# comes up with the installed resources, not the source tree's.
set -euo pipefail
BUILD_DIR=$1
PREFIX=$(mktemp -d /tmp/korvane-install.XXXXXX)
DATA=$(mktemp -d /tmp/korvane-install-data.XXXXXX)
LOG="$DATA/keyer.log"
KEYER=0
cleanup() {
  if [ "$KEYER" -gt 0 ]; then
    # The keyer and its page processes write into the data folder until they
    # have ended: it goes only after them.
    kill "$KEYER" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$KEYER" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$KEYER" 2>/dev/null || true
    wait "$KEYER" 2>/dev/null || true
  fi
  # A page process may end a moment after the keyer.
  for _ in $(seq 1 50); do rm -rf "$PREFIX" "$DATA" 2>/dev/null && break; sleep 0.1; done
  rm -rf "$PREFIX" "$DATA"
}
trap cleanup EXIT

cmake --install "$BUILD_DIR" --prefix "$PREFIX" >/dev/null

for file in bin/halvorn bin/ulmiro bin/halvorn-remote \
            share/man/man1/halvorn.1.gz share/man/man1/ulmiro.1.gz share/man/man1/halvorn-remote.1.gz \
            share/metainfo/com.korvane.Halvorn.metainfo.xml lib/systemd/user/halvorn.service \
            share/korvane/halvorn_dlg.ui share/korvane/halvorn_dlg.css share/korvane/ulmiro_dlg.ui \
            share/korvane/demo/lower_third.html \
            share/applications/halvorn.desktop share/applications/ulmiro.desktop \
            share/icons/hicolor/48x48/apps/halvorn.png share/icons/hicolor/48x48/apps/ulmiro.png; do
  if [ ! -e "$PREFIX/$file" ]; then echo "missing after install: $file"; exit 1; fi
done
grep -q '^Exec=halvorn' "$PREFIX/share/applications/halvorn.desktop"
grep -q '^Icon=halvorn' "$PREFIX/share/applications/halvorn.desktop"

if [ -z "${DISPLAY:-}" ]; then echo "no display: the installed keyer is not started"; exit 0; fi
env -u KORVANE_RESOURCE_DIR XDG_DATA_HOME="$DATA" KORVANE_DEBUG=1 KORVANE_SOFTCARD=0 \
  "$PREFIX/bin/halvorn" >"$LOG" 2>&1 &
KEYER=$!
for _ in $(seq 1 300); do
  grep -q "main window shown" "$LOG" && break
  kill -0 "$KEYER" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "main window shown" "$LOG"; then echo "the installed keyer showed no window:"; cat "$LOG"; exit 1; fi
if ! grep -q "window layout from $PREFIX/share/korvane/halvorn_dlg.ui" "$LOG"; then
  echo "the installed keyer did not use the installed resources:"; grep "window layout" "$LOG" || true; exit 1
fi
echo "installed keyer runs from $PREFIX"
