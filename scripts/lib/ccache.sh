# shellcheck shell=bash disable=SC2034
# Sourced by every script that builds (test, demo, package, screenshots), so that all of them
# compile alike and share one cache: through ccache when it is there, with paths relative to
# the checkout, so clones in other folders share the cache too. Sets `launcher` to the CMake
# arguments that turn it on (none without ccache).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
