#!/usr/bin/env bash
# Builds window_screenshots and renders the main window's states on a private Xvfb display
# (the window is really shown by the X server, not drawn offscreen).
# Usage: tools/screenshots/render-window.sh [output-dir]   (default: build/screenshots/window)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/screenshots/window}
cd "$root"
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target window_screenshots -j4 >/dev/null

home=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$home"' EXIT
for _ in $(seq 50); do
  [[ -s "$home/display" ]] && break
  sleep 0.1
done
display=":$(cat "$home/display")"

# Private settings and logs; the real X display.
DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
  XDG_RUNTIME_DIR=$home build/tools/screenshots/window_screenshots "$out"
