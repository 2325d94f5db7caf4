#!/usr/bin/env bash
# ./run screenshots: renders the application's windows to build/screenshots/SET/*.png, offscreen,
# against the local service, for three common screens and a laptop screen at a scale of 2.
set -euo pipefail
B=${1:?usage: screenshots.sh BUILD_DIR}
B=$(cd "$B" && pwd)
OUT=$B/screenshots
WORK=$(mktemp -d /tmp/tavro-shots-XXXXXX)
svc=
cleanup() { [ -n "$svc" ] && kill "$svc" 2>/dev/null && wait "$svc" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$OUT"
"$B/tools/service/tavro-service" --listen 127.0.0.1:0 --state-dir "$WORK/service" >"$WORK/service.log" 2>&1 &
svc=$!
for _ in $(seq 1 100); do [ -s "$WORK/service/ready" ] && break; sleep 0.1; done
[ -s "$WORK/service/ready" ] || { cat "$WORK/service.log" >&2; exit 1; }
host=$(sed -n 's/^host=//p' "$WORK/service/ready")
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share \
       XDG_CACHE_HOME=$WORK/home/.cache
export TAVROVPN_WEB_HOST=$host TAVROVPN_AUTH_HOST=$host TAVROVPN_FAQ_HOST=$host TAVROVPN_CA_FILE=$WORK/service/ca.pem
export TAVROVPN_HELPER_JOB_FILE=$WORK/no-helper TAVROVPN_PKEXEC=/nonexistent TAVROVPN_BUNDLE=$B/TavroVPN.app
# SET: name, screen width and height in pixels, scale.
for set in "1280x800 1280 800 1" "1366x768 1366 768 1" "1920x1080 1920 1080 1" "2560x1600@2 2560 1600 2"; do
  read -r name w h scale <<<"$set"
  printf '{"screens":[{"name":"%s","x":0,"y":0,"width":%d,"height":%d,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]}\n' \
    "$name" "$w" "$h" >"$WORK/screen-$name.json"
  rm -rf "${WORK:?}/home"
  echo "+ $name"
  QT_QPA_PLATFORM="offscreen:configfile=$WORK/screen-$name.json" QT_SCALE_FACTOR=$scale \
    "$B/tools/screenshots/tavrovpn-screenshots" "$OUT/$name"
done
echo "screenshots in $OUT/{1280x800,1366x768,1920x1080,2560x1600@2}"
