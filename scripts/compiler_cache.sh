# Sourced by the scripts that configure a build (build.sh, test.sh, fuzz.sh)
# from the checkout's root. Where ccache is installed, sets `compiler_launcher`
# to the CMake option that compiles through it, and sets up ccache so that
# every checkout on the machine shares one cache: a fresh clone in /tmp then
# reuses what a developer's worktree compiled. Settings the user has given in
# the environment are kept.
compiler_launcher=()
if command -v ccache >/dev/null; then
  compiler_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths under the checkout are hashed relative to the build folder, and the
  # build folder's own path not at all, so the same build folder (build/,
  # build-fuzz/) of two checkouts gives the same keys. The debug information
  # of an object taken from the cache names the checkout that compiled it.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  [ -n "${CCACHE_HASHDIR:-}" ] || export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The tests' precompiled header: ccache caches it, and what is compiled
  # with it, only when told not to look for macros and times it cannot see
  # through it; the header is written just before its users compile.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
