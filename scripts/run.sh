#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and runs it (arguments are passed on; by default the
# command line's drive list).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build >&2
if [ $# -eq 0 ]; then set -- --cli list; fi
exec build/bin/Quorvel "$@"
