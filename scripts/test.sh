#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Extra arguments go to
# ctest (for instance `-L platform` for one layer). VCOM_SANITIZE_TESTS=1 also
# runs the simulated kernel's tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (a slow build, so not by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
if [ "${VCOM_SANITIZE_TESTS:-0}" = "1" ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVCOM_SANITIZE=ON >/dev/null
  cmake --build build-sanitize --target platform_tests
  build-sanitize/tests/platform/platform_tests --gtest_brief=1
fi
