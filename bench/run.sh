#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: the holder-scan comparison against a bare lsof
# (needs root: it makes a loop drive and holds it with real processes), the classifier, and the
# root helper under floods of one user (root: loop drives and two users made for it).
#   bench/run.sh [build-dir] [bench_scan_compare arguments...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"
shift || true

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_scan_compare bench_classifier Quorvel quorvel-test-holder \
  QuorvelHelper quorvel-test-helper-client

echo "## Quorvel --cli scan against lsof"
"$build/bin/bench_scan_compare" "$@"
echo
echo "## Classifier and the scan's own work"
"$build/bin/bench_classifier" --benchmark_counters_tabular=true
echo
echo "## The root helper under floods of one user"
bash "$root/bench/helper_flood.sh" "$build/bin"
