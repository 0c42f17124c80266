#!/usr/bin/env bash
# Renders the PNG and ICO files from icon.svg and card.html with the local
# headless Chromium and ImageMagick. Run by hand after changing the artwork.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/.."
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
shot() { # html size png
  /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$tmp/profile" --hide-scrollbars --default-background-color=00000000 \
    --window-size="$2" --screenshot="$3" "file://$1" 2>/dev/null
}
printf '<html><body style="margin:0;background:transparent"><img src="%s" style="width:1024px;height:1024px;display:block"></body></html>' \
  "$out/icon.svg" > "$tmp/icon.html"
shot "$tmp/icon.html" 1024,1024 "$out/icon.png"
shot "$here/card.html" 1004,650 "$out/card.png"
convert "$out/icon.png" -define icon:auto-resize=256,128,64,48,32,16 "$out/icon.ico"
