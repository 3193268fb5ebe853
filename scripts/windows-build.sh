# shellcheck shell=bash disable=SC2034,SC2154
# Sourced (with $root set to the repository) by the scripts that build the Windows program,
# scripts/windows-test and scripts/package-windows, and by bench/windows_vs_linux.sh: where the
# Windows libraries are cached, the program's version, and a build directory for Windows.

windows_cache="${TARNWICK_WINDOWS_CACHE:-/var/cache/tarnwick/windows}"
tarnwick_version="$(sed -n 's/^project(tarnwick VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

# Builds every Windows library into the cache (as root; only what is missing).
windows_deps() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env TARNWICK_WINDOWS_CACHE="$windows_cache" SKIP_PACKAGES="${SKIP_PACKAGES:-0}" \
    "$root/scripts/windows-deps"
}

# configure_windows DIR [cmake arguments...]: a Release build directory for Windows, through
# ccache when it is there. A build directory remembers where it found each library, and a
# library built anew lands in a folder of its own: when the cache's prefixes changed since,
# the directory is configured afresh.
configure_windows() {
  local dir="$1"
  shift
  local args=(-S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
              -DTARNWICK_WINDOWS_CACHE="$windows_cache")
  if command -v ccache >/dev/null; then
    args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root"
  fi
  if [ -f "$dir/CMakeCache.txt" ] && [ "$windows_cache/prefixes.cmake" -nt "$dir/CMakeCache.txt" ]; then
    args=(--fresh "${args[@]}")
  fi
  cmake "${args[@]}" "$@" >/dev/null
}
