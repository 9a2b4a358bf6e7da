#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and runs it. Arguments are passed on; without any it
# starts the tray app when a display is present, and otherwise prints the drive list and says how
# to start the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build >&2
if [ $# -gt 0 ]; then
  exec build/bin/Quorvel "$@"
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quorvel runs in the system tray: click its icon for the drive list, Ctrl+Alt+E ejects all." >&2
  exec build/bin/Quorvel
fi
build/bin/Quorvel --cli list
echo "No display here, so that was the command line's drive list. To start the tray app, run" \
     "build/bin/Quorvel (or Quorvel after 'cmake --install build') in a desktop session." >&2
