#!/bin/sh
# Draws scanlog.exe's icon anew into src/scanlog.ico: a label with bars and
# a red scan line, drawn at 48x48 and scaled to 32x32 and 16x16. Each size is
# kept as a 32-bit bitmap with alpha, which Windows XP shows too (it does
# not read PNG-compressed icons). Needs ImageMagick.
set -e
cd "$(dirname "$0")/.."
picture=$(mktemp --suffix=.png)
trap 'rm -f "$picture"' EXIT
/usr/bin/convert -size 48x48 xc:none \
  -fill white -stroke '#404040' -strokewidth 2 -draw "roundrectangle 3,7 44,40 5,5" \
  -stroke none -fill black \
  -draw "rectangle 9,13 11,34" -draw "rectangle 14,13 14,34" -draw "rectangle 17,13 19,34" \
  -draw "rectangle 22,13 22,34" -draw "rectangle 25,13 28,34" -draw "rectangle 31,13 31,34" \
  -draw "rectangle 34,13 35,34" -draw "rectangle 38,13 38,34" \
  -fill '#e02020' -draw "rectangle 5,23 42,24" \
  "$picture"
/usr/bin/convert "$picture" \( -clone 0 -resize 32x32 \) \( -clone 0 -resize 16x16 \) src/scanlog.ico
