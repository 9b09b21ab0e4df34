#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test; then runs
# them all again in a build with AddressSanitizer and UndefinedBehaviorSanitizer and in a
# Release build, and gives each fuzz target a short run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)

echo "== build (warnings are errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELON_WERROR=ON >/dev/null
ninja -C build
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRELON_SANITIZE=ON \
  -DKESTRELON_WERROR=ON >/dev/null
ninja -C build-asan
echo "== tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions="$root/tests/lsan.supp":print_suppressions=0 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== release build (warnings are errors), as users and packagers build"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_WERROR=ON >/dev/null
ninja -C build-release
ctest --test-dir build-release -j "$jobs" --output-on-failure
echo "== package"
bash scripts/package-test.sh build-release

echo "== fuzzing (short runs)"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
