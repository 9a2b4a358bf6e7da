#!/usr/bin/env bash
# Installs every Debian package Quorvel needs to build, run and test. Idempotent: does nothing
# when everything is already present.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libicu-dev libxcb1-dev libxcb-ewmh-dev libblkid-dev libudev-dev libxcb-keysyms1-dev
  # the window app: Qt 6 Widgets, DBus and SVG, the symbol icons and a font that every machine has
  qt6-base-dev qt6-svg-dev adwaita-icon-theme fonts-dejavu-core
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # what the program runs and what its tests drive
  lsof util-linux e2fsprogs parted fdisk procps psmisc udisks2 udev systemd dbus policykit-1 btrfs-progs
  # a real desktop for the window tests: X server, tray host, clicks and keys, notifications
  xvfb trayer xdotool x11-utils dunst imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
