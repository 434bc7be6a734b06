#!/usr/bin/env bash
# Rebuilds the style sheet's icons into resources/icons.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target icon_generator -j4 >/dev/null
QT_QPA_PLATFORM=offscreen build/tools/icons/icon_generator resources/icons
