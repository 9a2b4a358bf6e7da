#!/usr/bin/env bash
# Installs what is missing (the test tools too), builds everything with warnings as errors and
# runs the whole test suite: unit and integration tests, the same again under the address and
# undefined-behaviour sanitizers, the unit tests (model and helper service among them) under the
# thread sanitizer, and each fuzzer for a bounded time. Exits non-zero on any failure. The
# integration tests need root (loop devices, mounts, other users' processes). Its build folders
# (build/, build-asan/, build-tsan/, build-fuzz/) are its own; scripts/run.sh uses build-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test with sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_WERROR=ON \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== build and test the unit tests with the thread sanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
  -DQUORVEL_SANITIZE_THREAD=ON -DQUORVEL_BENCH=OFF
cmake --build build-tsan --target quorvel-unit-tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan -L '^unit$' --output-on-failure -j "$jobs"

echo "== fuzz"
bash scripts/fuzz.sh "${QUORVEL_FUZZ_SECONDS:-60}"
