#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Extra arguments go to
# ctest (for instance `-L platform` for one layer). VCOM_SANITIZE_TESTS=1 also
# runs the simulated kernel's tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (a slow build, so not by default). The fuzz
# targets are built with clang in build-fuzz/ and each runs a bounded number
# of inputs from its seeds (scripts/fuzz.sh runs one for longer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
source scripts/compiler_cache.sh
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEV_FUZZ=ON "${compiler_launcher[@]}" >/dev/null
cmake --build build-fuzz --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -j"$(nproc)" -L fuzz
if [ "${VCOM_SANITIZE_TESTS:-0}" = "1" ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVCOM_SANITIZE=ON >/dev/null
  cmake --build build-sanitize --target platform_tests
  build-sanitize/tests/platform/platform_tests --gtest_brief=1
fi
