#!/usr/bin/env bash
# Installs the Debian packages NORVIK builds and tests with, only when some are missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libgl1-mesa-dri xvfb xauth xdotool
  libvulkan-dev mesa-vulkan-drivers glslc libtbb-dev libzstd-dev libmimalloc-dev
  nlohmann-json3-dev libcbor-dev libcurl4-openssl-dev libssl-dev ca-certificates
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev fonts-dejavu-core xdg-utils libicu-dev
  fonts-inter fonts-jetbrains-mono libx11-dev x11-utils zenity openbox)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
