#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides; a relative one is
# taken from the checkout's root). Arguments name the targets to build, for
# instance `vcomsim`; without any, everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
source scripts/compiler_cache.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${compiler_launcher[@]}" >/dev/null
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" "${targets[@]}"
