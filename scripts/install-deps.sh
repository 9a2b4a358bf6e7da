#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs. Without arguments: what it takes to build and run the
# programs. With --tests: also what the tests, the fuzzers and the benchmarks use. Idempotent:
# does nothing when everything is already present.
#   bash scripts/install-deps.sh [--tests]
set -euo pipefail

with_tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    *) echo "usage: bash scripts/install-deps.sh [--tests]" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libicu-dev libxcb1-dev libxcb-ewmh-dev libblkid-dev libudev-dev libxcb-keysyms1-dev
  # udisks over the system bus (sd-bus)
  libsystemd-dev
  # the window app: Qt 6 Widgets, DBus and SVG, the symbol icons and a font that every machine has
  qt6-base-dev qt6-svg-dev adwaita-icon-theme fonts-dejavu-core
  # what the programs run and talk to: lsof, pgrep, udisks over the system bus, pkexec, systemd
  lsof util-linux procps udisks2 udev systemd dbus policykit-1
)
test_packages=(
  # tests, fuzzers and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # what the tests drive: drives on loop devices, partitions, other file systems, processes
  e2fsprogs parted fdisk psmisc btrfs-progs
  # FAT and exFAT drives; mounted through FUSE where the kernel has no driver for them
  dosfstools exfatprogs fusefat exfat-fuse
  # a real desktop for the window tests: X server, tray host, window manager, clicks and keys,
  # notifications
  xvfb trayer openbox xcompmgr xdotool x11-utils dunst imagemagick
)
if ((with_tests)); then
  packages+=("${test_packages[@]}")
fi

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
