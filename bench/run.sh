#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them, as root (they make loop drives, hold
# them with real processes, start a private X server and make two users for the helper's floods):
# the command line against lsof, lsblk -J and umount with losetup -d; the tray app at rest and on
# a click; the classifier and the lsof parser; the root helper under floods of one user.
# Nothing else should mount drives while it measures.
#   bench/run.sh [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_cli_compare bench_app_idle bench_classifier bench_parser \
  Quorvel quorvel-app quorvel-test-holder QuorvelHelper quorvel-test-helper-client
bin="$build/bin"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "## Quorvel --cli against the system tools"
"$bin/bench_cli_compare" scan 10 100 500 2000
"$bin/bench_cli_compare" list 1 8 32
"$bin/bench_cli_compare" eject
echo "## The tray app"
"$bin/bench_app_idle"
echo
echo "## Classifier and the scan's own work"
"$bin/bench_classifier" --benchmark_counters_tabular=true
echo
echo "## The lsof parser"
"$bin/bench_parser"
echo
echo "## The root helper under floods of one user"
bash "$root/bench/helper_flood.sh" "$bin"
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
