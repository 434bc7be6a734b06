#!/usr/bin/env bash
# Builds view_screenshots and renders every view state to PNG, offscreen.
# Usage: tools/screenshots/render.sh [output-dir]   (default: build/screenshots)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/screenshots}
cd "$root"
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target view_screenshots -j4 >/dev/null
QT_QPA_PLATFORM=offscreen build/tools/screenshots/view_screenshots "$out"
