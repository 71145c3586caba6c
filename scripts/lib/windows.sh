# The Windows cross-build and its test run under wine, for scripts/test and
# scripts/test-windows.
#   windows_build        installs the cross toolchain and wine, builds the Windows libraries
#                        (scripts/windows-libs, reused between runs), cross-builds the
#                        whole launcher with every Windows test (tests/windows,
#                        tests/winlauncher) in one build tree
#   with_wine CMD...     runs CMD with a wine prefix outside the repository and one wine
#                        server kept up for the whole run (ctest starts many programs)

windows_build_dir=${LAUNCHER_WINDOWS_BUILD_DIR:-$root/build-windows-launcher}
# The launcher's Windows tests talk to the Linux demo server of the Linux build.
windows_linux_build_dir=${LAUNCHER_BUILD_DIR:-$root/build}

windows_build() {
  local toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake prefix
  "$root/scripts/setup" windows &&
    prefix=$("$root/scripts/windows-libs" | tail -n 1) &&
    cmake -S "$root" -B "$windows_build_dir" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DLAUNCHER_MINGW_PREFIX="$prefix" \
      -DLAUNCHER_DEMO_SERVER="$windows_linux_build_dir/tools/kestrune-demo-server" &&
    cmake --build "$windows_build_dir" -j"$(nproc)" || return
  if [ ! -x "$windows_linux_build_dir/tools/kestrune-demo-server" ] ||
    [ ! -x "$windows_linux_build_dir/src/publish/kestrune-publish" ]; then
    # Alone (scripts/test-windows), with no Linux build yet: only the demo server and the
    # publisher (the signed release's keys).
    "$root/scripts/setup" build &&
      cmake -S "$root" -B "$windows_linux_build_dir" -DCMAKE_BUILD_TYPE=Release &&
      cmake --build "$windows_linux_build_dir" -j"$(nproc)" --target kestrune-demo-server kestrune-publish
  fi
}

with_wine() {
  local cache=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kestrune
  export WINEPREFIX=${KESTRUNE_WINEPREFIX:-$cache/wine}
  export WINEDEBUG=-all
  # No .NET or HTML engine: their installers would ask for downloads.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"

  # One run per prefix at a time: the server and wine's own services are shared, and
  # the run ends by stopping them.
  local lock
  exec {lock}>"$WINEPREFIX.lock"
  if ! flock -w 900 "$lock"; then
    echo "with_wine: $WINEPREFIX is busy"
    exec {lock}>&-
    return 1
  fi

  wineserver -p >/dev/null 2>&1 </dev/null
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "==> creating the wine prefix $WINEPREFIX (once, about 10 s)"
  fi
  # Starts (or creates) the prefix and wine's services now, with their output on
  # /dev/null: started later by a test, they would hold its output pipe open.
  wineboot --init >/dev/null 2>&1 </dev/null

  "$@"
  local status=$?

  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  exec {lock}>&-
  return $status
}
