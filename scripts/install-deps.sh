#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run Quorvanta.
# Quick and silent when everything is already present.
set -euo pipefail

packages=(
  cmake g++ pkg-config ninja-build
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-tools-dev
  libqt6svg6 qt6-qpa-plugins
  # Camera capture through Qt Multimedia's GStreamer backend: v4l2src and jpegdec (good),
  # videoconvert/videoscale and appsink (base).
  gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  # The scripted test camera of tests/camera (a GStreamer device provider and source).
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libopencv-dev libzxing-dev libdmtx-dev libsodium-dev libzip-dev
  # gzip bodies for the loopback test server.
  zlib1g-dev
  libgtest-dev libgmock-dev
  unzip
  xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
