#!/usr/bin/env bash
# Builds (if needed) and runs one fuzz target for a while:
#     bash scripts/fuzz.sh zevusbdv_ioctl 600
# Targets: vcomsim_config, zevusbdv_descriptors, zevusbdv_ioctl, zevvcom_port,
# rfc2217_session.
# Built with clang under AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ (BUILD_DIR overrides). What the run finds goes to
# build-fuzz/fuzz/found/TARGET, a crash to build-fuzz/fuzz/TARGET-crash-*;
# the repository's seeds in fuzz/corpus/TARGET stay as they are. Extra
# arguments go to libFuzzer (for instance -jobs=2 -workers=2).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
build_dir=${BUILD_DIR:-build-fuzz}
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "fuzz.sh: no fuzz target '$target'; one of: $(ls fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
fi
source scripts/compiler_cache.sh
CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEV_FUZZ=ON "${compiler_launcher[@]}" >/dev/null
cmake --build "$build_dir" --target "$target"
found="$build_dir/fuzz/found/$target"
mkdir -p "$found"
seeds=("fuzz/corpus/$target")
[ "$target" = vcomsim_config ] && seeds+=(tools/vcomsim/testdata)
exec "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$build_dir/fuzz/$target-" "$@" "$found" "${seeds[@]}"
