#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides; a relative one is
# taken from the checkout's root). Arguments name the targets to build, for
# instance `vcomsim`; without any, everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# ccache, where installed, lets several checkouts of the tree share one cache.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" >/dev/null
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" "${targets[@]}"
