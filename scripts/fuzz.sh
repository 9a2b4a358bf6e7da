#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 60)
# from its small corpus in tests/fuzz/corpus. Any crash, leak or sanitizer report fails the run;
# the input that caused it is left in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON >/dev/null
cmake --build build-fuzz
mkdir -p build-fuzz/crashes
status=0
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work=$(mktemp -d)
  cp "$corpus"* "$work/"
  echo "fuzzing $name for ${seconds}s"
  if ! build-fuzz/bin/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/crashes/"$name"- -print_final_stats=1 "$work" \
      >build-fuzz/"$name".log 2>&1; then
    echo "fuzz_$name FAILED:"; tail -40 build-fuzz/"$name".log
    status=1
  else
    grep -E '^stat::number_of_executed_units' build-fuzz/"$name".log || true
  fi
  rm -rf "$work"
done
exit $status
