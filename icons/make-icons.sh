#!/usr/bin/env bash
# Renders every application icon from icon.svg with Debian's tools:
#   rsvg-convert (librsvg2-bin), png2icns (icnsutils), convert (imagemagick).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --format png icon.svg --output "$work/$size.png"
done
cp "$work/32.png" 32x32.png
cp "$work/128.png" 128x128.png
cp "$work/256.png" 128x128@2x.png
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" \
  "$work/256.png" "$work/512.png" >/dev/null
# Every image of the .ico as 32-bit BGRA (the 256 px one is stored as PNG, as Windows expects).
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
  "$work/256.png" -define ico:format=bmp -type TrueColorAlpha icon.ico
