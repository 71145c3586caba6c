# The Windows cross-build and its test run under wine, for scripts/test and
# scripts/test-windows.
#   windows_build        installs the cross toolchain and wine, builds the Windows libraries
#                        (scripts/windows-libs, reused between runs), cross-builds the
#                        whole launcher with every Windows test (tests/windows,
#                        tests/winlauncher) in one build tree
#   with_wine CMD...     runs CMD with a wine prefix outside the repository and one wine
#                        server kept up for the whole run (ctest starts many programs);
#                        a program that crashes there leaves its stack in
#                        artifacts/wine-crashes.log and ends in seconds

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
  # the run ends by stopping them. Only this shell holds the lock's descriptor: every
  # command below gets it closed ({lock}>&-), so a wine service that outlives the run
  # (winedevice.exe) cannot keep the next run waiting for the lock.
  local lock
  exec {lock}>"$WINEPREFIX.lock"
  if ! flock -w 900 "$lock"; then
    echo "with_wine: $WINEPREFIX is busy"
    exec {lock}>&-
    return 1
  fi

  wineserver -p >/dev/null 2>&1 </dev/null {lock}>&-
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "==> creating the wine prefix $WINEPREFIX (once, about 10 s)"
  fi
  # Starts (or creates) the prefix and wine's services now, with their output on
  # /dev/null: started later by a test, they would hold its output pipe open.
  wineboot --init >/dev/null 2>&1 </dev/null {lock}>&-
  wine_crash_reports {lock}>&-

  "$@" {lock}>&-
  local status=$?

  wineserver -k >/dev/null 2>&1 {lock}>&-
  wineserver -w >/dev/null 2>&1 {lock}>&-
  exec {lock}>&-
  return $status
}

# Every program that crashes in the prefix leaves its stack, and ends in seconds: wine's
# debugger is the prefix's crash handler (AeDebug, started without asking), appends what
# it sees to artifacts/wine-crashes.log (or $KESTRUNE_WINE_CRASH_LOG) and lets the
# program go, which then ends with its exception's code (page faults: exit code 5), and
# winedbg shows no dialog. Without this, a crash under Xvfb waits for a dialog nobody
# closes until the test's time limit.
# scripts/symbolize-wine-crash names the functions of the launcher's own frames.
wine_crash_reports() {
  local log=${KESTRUNE_WINE_CRASH_LOG:-$root/artifacts/wine-crashes.log}
  local folder=$WINEPREFIX/drive_c/kestrune-crash
  mkdir -p "$folder" "$(dirname "$log")"
  log=$(cd "$(dirname "$log")" && pwd)/$(basename "$log")
  export KESTRUNE_WINE_CRASH_LOG=$log  # the tests' crash_report reads it
  local windows_log="Z:${log//\//\\}"
  # The debugger starts with an environment of its own (no PATH): full paths only.
  printf '%s\n' 'info stack 256' 'bt all' 'info share' 'detach' 'quit' >"$folder/commands.txt"
  printf '%s\r\n' '@echo off' \
    "echo ==== %DATE% %TIME%: a crash of process %1 (decimal), what wine's debugger saw >>\"$windows_log\"" \
    "C:\\windows\\system32\\winedbg.exe --file C:\\kestrune-crash\\commands.txt %1 %2 >>\"$windows_log\" 2>&1" \
    >"$folder/debugger.cmd"
  local aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  {
    wine reg add "$aedebug" /v Debugger /t REG_SZ /d 'C:\windows\system32\cmd.exe /c C:\kestrune-crash\debugger.cmd %ld %ld' /f &&
      wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f &&
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
  } >/dev/null 2>&1 </dev/null || echo "with_wine: cannot make wine's debugger report crashes; a crash may wait for a dialog"
}
