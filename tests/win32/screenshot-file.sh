#!/usr/bin/env bash
# A screenshot file as the library writes it, read by pngcheck and ImageMagick:
# the monitor's size, and the focus frame's red where the program says it is.
#   screenshot-file.sh <wine runner> <ScreenshotWriter.exe> <work folder>
set -euo pipefail
run="$1" program="$2" work="$3/screenshot-file"
rm -rf "$work" && mkdir -p "$work"
shot="$work/Screenshot.png"

"$run" "$program" "Z:${shot//\//\\}" | tr -d '\r' >"$work/run.txt"
read -r _ width height < <(grep '^size ' "$work/run.txt")
read -r _ x y < <(grep '^focus ' "$work/run.txt")

pngcheck -v "$shot"
[ "$(identify -format '%w %h' "$shot")" = "$width $height" ]
pixel() { convert "$shot" -crop "1x1+$1+$2" txt:- | grep -o '#[0-9A-F]\{6\}'; }
[ "$(pixel "$x" "$y")" = "#FF0000" ]
[ "$(pixel $((x + 1)) $((y + 1)))" = "#FF0000" ]
[ "$(pixel $((x + 2)) $((y + 2)))" = "#00FF00" ]
echo "a ${width}x$height screenshot, read by pngcheck and ImageMagick"
