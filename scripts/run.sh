#!/usr/bin/env bash
# Installs dependencies, builds, and runs vcomsim with the given arguments.
# What setup and build print goes to standard error, so that standard output
# is vcomsim's alone (`bash scripts/run.sh config > my.json`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
bash scripts/build.sh >/dev/null 2>&1 || bash scripts/build.sh >&2
exec "${BUILD_DIR:-build}/tools/vcomsim/vcomsim" "$@"
