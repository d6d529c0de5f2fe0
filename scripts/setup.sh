#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine. Safe to re-run:
# apt-get skips what is already there. `--tests` adds what only the tests use
# (tshark, which decodes the bus captures and pulls in some 35 packages;
# python3-serial, whose RFC 2217 client drives `vcomsim serve`; clang and
# libFuzzer, for the fuzz targets; ccache, which lets every checkout on the
# machine share what was compiled, and mold, which links the large test
# programs quickly), so that running vcomsim does not wait for them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-context-dev valgrind nlohmann-json3-dev
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(tshark python3-serial clang libfuzzer-14-dev ccache mold)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: these packages are missing: ${missing[*]}" >&2
    echo "setup: install them as root, then run this again:" >&2
    echo "    su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
# Passed through env so that sudo, which resets the environment, keeps it:
# tshark's setup would otherwise stop to ask a question.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
