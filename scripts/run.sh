#!/usr/bin/env bash
# Installs what the programs need, builds only the programs (in build-run/, a folder of its own)
# and runs Quorvel. Arguments are passed on; without any it starts the tray app when a display is
# present, and otherwise prints the drive list and says how to start the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >&2
cmake --build build-run --target Quorvel quorvel-app QuorvelHelper quorvel-index >&2
if [ $# -gt 0 ]; then
  exec build-run/bin/Quorvel "$@"
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quorvel runs in the system tray: click its icon for the drive list, Ctrl+Alt+E ejects all." >&2
  exec build-run/bin/Quorvel
fi
build-run/bin/Quorvel --cli list
echo "No display here, so that was the command line's drive list. To start the tray app, run" \
     "build-run/bin/Quorvel (or Quorvel after 'cmake --install build-run') in a desktop session." >&2
