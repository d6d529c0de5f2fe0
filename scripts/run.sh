#!/usr/bin/env bash
# Installs dependencies, builds, and runs vcomsim with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
exec "${BUILD_DIR:-build}/tools/vcomsim/vcomsim" "$@"
