#!/usr/bin/env bash
# Regenerates the packaging icons from the program's mark (src/context/icon.hpp), the same
# drawing as the default window icon. Needs ImageMagick; the results are committed.
#
#   bash icons/make-icons.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-icons}
convert=/usr/bin/convert   # ImageMagick itself, not a wrapper earlier on the PATH
[ -x "$convert" ] || convert=convert

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_TESTS=OFF \
    -DQUILLARET_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target quillaret_export_icons >/dev/null
tool="$build/src/context/quillaret_export_icons"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

png() {  # size output
  "$tool" rgba "$1" "$work/$1.rgba"
  # -strip drops the time stamps, so that unchanged artwork gives unchanged files.
  "$convert" -size "$1x$1" -depth 8 "rgba:$work/$1.rgba" -strip "png32:$2"
}

for size in 16 32 48 64 128 256 512 1024; do png "$size" "$work/$size.png"; done
cp "$work/32.png" icons/32x32.png
cp "$work/128.png" icons/128x128.png
cp "$work/256.png" icons/128x128@2x.png
"$tool" icns icons/icon.icns \
  icp4="$work/16.png" icp5="$work/32.png" icp6="$work/64.png" ic07="$work/128.png" \
  ic08="$work/256.png" ic09="$work/512.png" ic10="$work/1024.png"
"$convert" "$work/16.png" "$work/32.png" "$work/48.png" "$work/64.png" "$work/128.png" \
  "$work/256.png" -strip icons/icon.ico
