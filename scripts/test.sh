#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Extra arguments go to
# ctest (for instance `-L platform` for one layer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
