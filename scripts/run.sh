#!/usr/bin/env bash
# Installs dependencies, builds vcomsim, and runs it with the given arguments
# in the caller's folder, so that relative paths (--config, --capture) mean
# what they mean in the caller's shell. What setup and build print (the
# build's progress, and its errors) goes to standard error, so that standard
# output is vcomsim's alone (`bash scripts/run.sh config > my.json`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir = /* ]] || build_dir=$root/$build_dir
bash "$root/scripts/setup.sh" >&2
if ! BUILD_DIR=$build_dir bash "$root/scripts/build.sh" vcomsim >&2; then
  echo "run: the build failed (its errors are above)" >&2
  exit 4
fi
exec "$build_dir/tools/vcomsim/vcomsim" "$@"
