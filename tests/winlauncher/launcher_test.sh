#!/usr/bin/env bash
# The Windows launcher under wine, driven from Linux (ctest runs it; see CMakeLists.txt):
#   launcher_test.sh startup TALLOWEN OFFLINE_LAUNCHER RECORDING_RUNTIME SEND_MESSAGE
#   launcher_test.sh install|play_status|self_update DEMO_SERVER PORT APP_PROBE DEMO_CLIENT LAUNCHER NEW_LAUNCHER
#                    FILES_LAUNCHER
# LAUNCHER and NEW_LAUNCHER talk to the demo server on PORT, FILES_LAUNCHER to a plain
# file server on PORT + 1.
# Needs WINEPREFIX (and a running wineserver) as scripts/lib/windows.sh sets them up.
# Every check prints "ok" or "FAIL" with what it saw; the exit code is the number of
# failed checks (capped at 100).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
group=$1
shift

work=$(mktemp -d /tmp/winlauncher.XXXXXX)
server_pid=
xvfb_pid=
# The Evergreen WebView2 runtime's registry entry, per user.
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
# Where an installed runtime's files are: per machine, in the 32-bit view.
files_key='HKLM\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  wine reg delete "$runtime_key" /f >/dev/null 2>&1 </dev/null
  wine reg delete "$files_key" /reg:32 /f >/dev/null 2>&1 </dev/null
  if [ -n "$xvfb_pid" ]; then
    (unset DISPLAY && restart_wine)
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  fi
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The window run needs a display and a WebView2 runtime: an Xvfb of its own, and a
# runtime version in wine's registry. Wine has no runtime files, so every window run
# ends with "[WebView2 Error] ..." and code 1 once its (hidden) window exists.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
# Wine's services bind to the display they start with: start them again on this one,
# and again without it when done.
restart_wine() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  wineserver -p >/dev/null 2>&1 </dev/null
  wineboot --init >/dev/null 2>&1 </dev/null
}
restart_wine
with_runtime() { wine reg add "$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f >/dev/null 2>&1 </dev/null; }
without_runtime() { wine reg delete "$runtime_key" /f >/dev/null 2>&1 </dev/null; }
with_runtime

failed=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  shift
  local line
  for line in "$@"; do echo "       $line"; done
  failed=$((failed + 1))
}
# check NAME ACTUAL EXPECTED
check_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $3" "got:      $2"; fi
}
# check_has NAME TEXT PATTERN (a fixed string)
check_has() {
  if grep -qF -- "$3" <<<"$2"; then pass "$1"; else fail "$1" "missing: $3" "in: $(head -c 2000 <<<"$2")"; fi
}
check_lacks() {
  if grep -qF -- "$3" <<<"$2"; then fail "$1" "unexpected: $3" "in: $(head -c 2000 <<<"$2")"; else pass "$1"; fi
}

# The Windows form of a Linux path (wine's Z: drive).
winpath() { echo "Z:${1//\//\\}"; }

# run_win APPDATA LOCALAPPDATA PROGRAM [ARG...]: runs a Windows program with the user
# folders given as Linux paths ("-" leaves the variable unset) and keeps its standard
# output in $out, its standard error in $err and its exit code in $rc. Wine sets the
# user folders of its own profile in every process, so they are set through cmd.
# Paths and arguments hold no blanks.
run_win() {
  local appdata=$1 localappdata=$2 program=$3
  shift 3
  local line="" value
  for value in "APPDATA=$appdata" "LOCALAPPDATA=$localappdata"; do
    if [ "${value#*=}" = - ]; then
      line+="set ${value%%=*}=&& "
    else
      line+="set ${value%%=*}=$(winpath "${value#*=}")&& "
    fi
  done
  line+="$(winpath "$program")"
  local argument
  for argument in "$@"; do line+=" $argument"; done
  wine cmd /c "$line" >"$work/stdout" 2>"$work/stderr" </dev/null
  rc=$?
  out=$(tr -d '\r' <"$work/stdout")
  err=$(tr -d '\r' <"$work/stderr")
}

# ---- the demo server -------------------------------------------------------------------
# The one place that talks to the demo server's control routes.
# Every control request carries the token the server printed on its first line.
control() {
  local token separator='?'
  token=$(sed -n 's/.*; control token //p' "$work/server.log" | head -n 1)
  [[ $1 == *\?* ]] && separator='&'
  curl -fsS --max-time 20 "http://127.0.0.1:$port/control/$1${separator}token=$token" >/dev/null
}

# serve COMMAND...: starts a server on $port in the background and waits until it answers.
# The port may still be held for a while by the connections of the server before (their
# TIME_WAIT): the start is retried for up to a minute.
serve() {
  local attempt tries
  for attempt in $(seq 60); do
    "$@" >"$work/server.log" 2>&1 &
    server_pid=$!
    for tries in $(seq 50); do
      curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
    [ "$attempt" = 1 ] && echo "(the port $port is still held: waiting for it)"
    sleep 1
  done
  echo "the server did not start: $*"
  cat "$work/server.log"
  exit 1
}

start_server() {
  mkdir -p "$work/server"
  serve "$server" --port "$port" --client-exe "$demo_client" --work "$work/server" --data-kib 2048 "$@"
}
stop_server() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  server_pid=
}

# ---- start-up ---------------------------------------------------------------------------
startup_tests() {
  local real=$1 offline=$2 recording_runtime=$3 send_message=$4
  local app=$work/app
  mkdir -p "$app"
  cp "$real" "$app/Tallowen.exe"

  # One file: it imports only DLLs every Windows has, and carries its resources.
  local imports unexpected
  imports=$(x86_64-w64-mingw32-objdump -p "$real" | awk '/DLL Name:/ {print $3}' | tr 'a-z' 'A-Z' | sort)
  unexpected=$(grep -vxE 'ADVAPI32.DLL|BCRYPT.DLL|CRYPT32.DLL|KERNEL32.DLL|MSVCRT.DLL|SHELL32.DLL|WS2_32.DLL|USER32.DLL|OLE32.DLL|SECUR32.DLL|DWMAPI.DLL|GDI32.DLL|SHLWAPI.DLL|VERSION.DLL|WINHTTP.DLL' <<<"$imports")
  check_eq "Tallowen.exe imports only system DLLs" "$unexpected" ""
  local resources
  resources=$(wrestool -l "$real" 2>&1)
  check_has "Tallowen.exe: the icon group" "$resources" "--type=14 --name=3 "
  check_has "Tallowen.exe: the version block" "$resources" "[type=version "
  check_has "Tallowen.exe: the application manifest" "$resources" "--type=24 --name=1 "
  # A window program: no console of its own opens beside the window.
  check_has "Tallowen.exe: the Windows subsystem" "$(x86_64-w64-mingw32-objdump -p "$real" | grep '^Subsystem')" \
    "(Windows GUI)"

  # Without a runtime: the "Missing Requirements" box on the screen before any window;
  # Escape (Cancel) ends the start with the failure on standard error and code 0.
  local none=$work/none
  mkdir -p "$none/Roaming" "$none/Local"
  without_runtime
  (
    for _ in $(seq 150); do
      box=$(xdotool search --name '^Missing Requirements$' 2>/dev/null | head -n 1)
      if [ -n "$box" ]; then
        xdotool search --name ' Launcher$' >"$work/windows-meanwhile" 2>/dev/null
        echo "$box" >"$work/box"
        # Without a window manager the activation is refused, yet the key reaches the box.
        xdotool windowactivate "$box" >/dev/null 2>&1
        xdotool key --window "$box" Escape
        exit
      fi
      sleep 0.2
    done
  ) &
  local answerer=$!
  run_win "$none/Roaming" "$none/Local" "$app/Tallowen.exe"
  wait "$answerer"
  with_runtime
  check_eq "no runtime: the Missing Requirements box appears" "$([ -s "$work/box" ] && echo yes)" yes
  check_eq "no runtime: no launcher window meanwhile" "$(cat "$work/windows-meanwhile" 2>/dev/null)" ""
  check_has "no runtime, Cancel: Error: WebView2 runtime not installed" "$err" "Error: WebView2 runtime not installed"
  check_eq "no runtime, Cancel: exit code" "$rc" 0

  # The real executable's first start: the settings file with the one base_url line, the
  # log, then the window run, whose web view cannot be created under wine.
  local roaming=$work/first/Roaming local=$work/first/Local
  mkdir -p "$roaming" "$local"
  run_win "$roaming" "$local" "$app/Tallowen.exe"
  check_eq "first start: config.toml holds the one base_url line" \
    "$(tr -d '\r' <"$roaming/Tallowen/config.toml" 2>/dev/null)" "base_url = 'https://dist.kestrune.com/'"
  check_has "first start: launcher.log in %LocalAppData%\\Tallowen" "$(cat "$local/Tallowen/launcher.log" 2>/dev/null)" \
    "Checking for updates at https://dist.kestrune.com/Tallowen.exe"
  check_has "first start: the window run reports the missing web view" "$out" "[WebView2 Error] "
  check_eq "first start: exit code of a web view that cannot be created" "$rc" 1

  # An installed runtime registered as a real install does it: the library that records
  # how it is entered, then fails. Its streams reach the caller, as every start's do.
  local runtime=$work/runtime/120.0.2210.91 record=$work/record.txt
  mkdir -p "$runtime/EBWebView/x64" "$work/fixed/EBWebView/x64"
  cp "$recording_runtime" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"
  cp "$recording_runtime" "$work/fixed/EBWebView/x64/EmbeddedBrowserWebView.dll"
  wine reg add "$files_key" /reg:32 /v EBWebView /t REG_SZ /d "$(winpath "$runtime")" /f >/dev/null 2>&1 </dev/null
  local entered="userDataFolder=$(winpath "$roaming")\Tallowen.exe options=present"
  entered+=" arguments=--disable-features=msSmartScreenProtection handler=present"
  KESTRUNE_RECORDING_RUNTIME_LOG=$(winpath "$record") run_win "$roaming" "$local" "$app/Tallowen.exe"
  check_eq "installed runtime: entered with checkRunningInstance, type 0, the profile folder, the options" \
    "$(tr -d '\r' <"$record" 2>/dev/null)" "checkRunningInstance=1 runtimeType=0 $entered"
  check_has "installed runtime: the failed step is named" "$out" \
    "[WebView2 Error] cannot create the web view's environment: "
  check_eq "installed runtime: exit code" "$rc" 1
  # A fixed-version folder named by the variable wins over the installed runtime.
  rm -f "$record"
  KESTRUNE_RECORDING_RUNTIME_LOG=$(winpath "$record") WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=$(winpath "$work/fixed") \
    run_win "$roaming" "$local" "$app/Tallowen.exe"
  check_eq "fixed-version folder: entered with type 1" "$(tr -d '\r' <"$record" 2>/dev/null)" \
    "checkRunningInstance=1 runtimeType=1 $entered"
  # A runtime that never completes leaves the hidden window's loop running: closing it
  # (Alt+F4, "End task") ends the start with code 0 and nothing said; a log-off or shut-down
  # closes it in order with the interrupt notice, code 0 as well.
  local how
  for how in close endsession; do
    wine "$send_message" "$how" >"$work/sent" 2>/dev/null </dev/null &
    local sender=$!
    KESTRUNE_RECORDING_RUNTIME_MODE=pending run_win "$roaming" "$local" "$app/Tallowen.exe"
    wait "$sender"
    check_eq "$how: the window got the message" "$(tr -d '\r' <"$work/sent")" sent
    check_eq "$how: exit code" "$rc" 0
    if [ "$how" = close ]; then
      check_lacks "$how: nothing on standard error" "$err" "Ctrl+C detected"
    else
      check_has "$how: the notice on standard error" "$err" $'\nCtrl+C detected. Shutting down...'
    fi
  done
  # The same library answering with objects that record what the window asks of them:
  # a failure of the settings ends the start before any page is loaded, with dev tools
  # still on.
  local fault text
  for fault in "get_Settings|cannot read the web view's settings: " \
    "settings 12|cannot apply the web view setting AreDevToolsEnabled: "; do
    text=${fault#*|}
    fault=${fault%%|*}
    rm -f "$record"
    KESTRUNE_RECORDING_RUNTIME_LOG=$(winpath "$record") KESTRUNE_RECORDING_RUNTIME_MODE=objects \
      KESTRUNE_RECORDING_RUNTIME_FAULT=$fault run_win "$roaming" "$local" "$app/Tallowen.exe"
    check_has "$fault fails: reported" "$out" "[WebView2 Error] $text"
    check_eq "$fault fails: exit code" "$rc" 1
    check_lacks "$fault fails: no page loaded" "$(cat "$record")" "navigate "
  done
  # The same objects then play the runtime's part in front of the window's handlers
  # (wv2_recording_runtime.cpp, drive()): what the handlers do, line by line, and the
  # window's calls on the runtime in their order. runtime_calls.txt: one call a line, the
  # object and the vtable slot of its interface (a setter with its value), then the
  # navigation and, once closed, the controller's Close.
  rm -f "$record"
  wine "$send_message" close shown >"$work/sent" 2>/dev/null </dev/null &
  sender=$!
  KESTRUNE_RECORDING_RUNTIME_LOG=$(winpath "$record") KESTRUNE_RECORDING_RUNTIME_MODE=drive \
    run_win "$roaming" "$local" "$app/Tallowen.exe"
  wait "$sender"
  local drove
  drove=$(grep -v -E '^(checkRunningInstance|environment|controller|view|settings|navigate) ' "$record" | tr -d '\r')
  local row
  for row in "visible before the navigation's end 0" \
    "top document to another origin: cancelled 1" "top document on the page origin: cancelled 0" \
    "frame of another origin: cancelled 1" "frame of the page origin: cancelled 0" \
    "a key for each request 1, a new one for the second 1" \
    'answers posted: {"id":"App.OS-2","result":"windows"}' \
    "the move began in the message's handler 0, after it 1" "visible after the navigation's end 1"; do
    check_has "the window's handlers: $row" "$drove" "$row"
  done
  check_eq "the window's handlers: closed with code 0" "$rc" 0
  check_eq "the window's calls on the runtime, in order" \
    "$(grep -E '^(environment|controller|view|settings|navigate) ' "$record" | tr -d '\r' | tr '\n' '|')" \
    "$(tr '\n' '|' <"$here/runtime_calls.txt")"
  check_has "the window's handlers: a key of an earlier request is refused" "$err" \
    "ERR | Blocked request from unauthorized origin: https://kestrune.localhost"
  check_has "the window's handlers: a message of another origin is refused" "$err" \
    "ERR | Blocked request from unauthorized origin: https://elsewhere.example"
  wine reg delete "$files_key" /reg:32 /f >/dev/null 2>&1 </dev/null

  # The log is appended to: a second start adds its lines after the first start's.
  local before
  before=$(grep -c "Checking for updates" "$local/Tallowen/launcher.log")
  run_win "$roaming" "$local" "$app/Tallowen.exe"
  check_eq "second start appends to launcher.log" \
    "$(grep -c "Checking for updates" "$local/Tallowen/launcher.log")" "$((before + 1))"

  # The rest with a launcher whose server is a closed loopback port.
  cp "$offline" "$app/Tallowen.exe"
  cp "$offline" "$app/Other.exe"
  local rows=(
    # name | %AppData% | %LocalAppData% | set-up | exit code | stream | text
    "AppData unset|-|L||1|err|Error getting config directory: %AppData% is not defined"
    "LocalAppData unset|R|-||1|err|Error getting cache directory: %LocalAppData% is not defined"
    "config folder is a file|R|L|file R/Tallowen|1|out|Failed to create config directory: "
    "config.toml is a folder|R|L|dir R/Tallowen/config.toml|1|out|Failed to write config file: "
    "cache folder is a file|R|L|file L/Tallowen|1|out|Failed to create cache directory: "
    "launcher.log cannot be opened|R|L|dir L/Tallowen/launcher.log|1|out|error opening file: "
  )
  local row name appdata localappdata setup code stream text case
  local n=0
  for row in "${rows[@]}"; do
    IFS='|' read -r name appdata localappdata setup code stream text <<<"$row"
    n=$((n + 1))
    case=$work/case$n
    mkdir -p "$case/R" "$case/L"
    [ "$appdata" = R ] && appdata=$case/R
    [ "$localappdata" = L ] && localappdata=$case/L
    case $setup in
      file\ *) mkdir -p "$(dirname "$case/${setup#file }")" && echo x >"$case/${setup#file }" ;;
      dir\ *) mkdir -p "$case/${setup#dir }" ;;
    esac
    run_win "$appdata" "$localappdata" "$app/Tallowen.exe"
    check_eq "$name: exit code" "$rc" "$code"
    if [ "$stream" = err ]; then
      check_has "$name: standard error" "$err" "$text"
      # The line begins with the local date and time: 2026/01/31 12:34:56.
      if grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' <<<"$err"; then
        pass "$name: the line begins with the date and time"
      else
        fail "$name: the line begins with the date and time" "got: $err"
      fi
    else
      check_has "$name: standard output" "$out" "$text"
    fi
  done
  # The unopenable log is no reason to stop: the start goes on to the window run.
  check_has "launcher.log cannot be opened: the start goes on" "$out" "[WebView2 Error] "

  # A copy named Other.exe lives in Other folders.
  roaming=$work/other/Roaming
  local=$work/other/Local
  mkdir -p "$roaming" "$local"
  run_win "$roaming" "$local" "$app/Other.exe"
  check_eq "Other.exe: its config.toml" "$(tr -d '\r' <"$roaming/Other/config.toml" 2>/dev/null)" \
    "base_url = 'http://127.0.0.1:9/'"
  check_has "Other.exe: its launcher.log" "$(cat "$local/Other/launcher.log" 2>/dev/null)" \
    "Checking for updates at http://127.0.0.1:9/Other.exe"
  check_eq "Other.exe: no Tallowen folders" "$(ls "$roaming" "$local" | grep -c Tallowen)" 0
}

# ---- client install through the App -----------------------------------------------------
# One digest of every file's name and content under a folder.
tree_digest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-64); }

install_tests() {
  local roaming=$work/Roaming local=$work/Local
  mkdir -p "$roaming" "$local"
  start_server --version 1.0.0
  local base=http://127.0.0.1:$port/
  local client=$roaming/Tallowen

  run_win "$roaming" "$local" "$probe" update "$base"
  check_eq "install: exit code" "$rc" 0
  check_has "install: verified" "$out" "Hash verified OK"
  check_has "install: complete" "$out" "Update complete! Version 1.0.0"
  # The counters move: several progress lines, the last with everything downloaded.
  local progress last total
  progress=$(grep '^progress ' <<<"$out")
  last=$(tail -n 1 <<<"$progress")
  total=$(awk '{print $3}' <<<"$last")
  if [ "$(grep -c . <<<"$progress")" -ge 3 ] && [ "$(awk '{print $2}' <<<"$last")" = "$total" ] && [ "${total:-0}" -gt 0 ]; then
    pass "install: the counters move up to the total"
  else
    fail "install: the counters move up to the total" "$progress"
  fi
  check_eq "install: the stamp" "$(cat "$client/client_version.txt" 2>/dev/null)" 1.0.0
  check_eq "install: the client executable" "$(cmp -s "$demo_client" "$client/Kestrune.exe" && echo same)" same
  check_eq "install: the notes" "$(cat "$client/NOTES.txt" 2>/dev/null)" "Kestrune demo client, version 1.0.0"
  check_eq "install: no archive left behind" "$(ls "$client" | grep -c 'update.zip')" 0

  # A newer version, each fault leaves the installed 1.0.0 as it was, file for file.
  local installed
  installed=$(tree_digest "$client")
  control "publish?version=2.0.0"
  local rows=(
    "wrong digest|wrong-hash|Downloaded file failed its SHA-256 check"
    "truncated download|drop|Download copy failed: transfer closed with "
    "HTML page in place of the archive|html|Downloaded file is not a valid ZIP - possibly a redirect/error page"
  )
  local row name fault text
  for row in "${rows[@]}"; do
    IFS='|' read -r name fault text <<<"$row"
    control "fault?name=$fault"
    run_win "$roaming" "$local" "$probe" update "$base"
    check_has "$name: reported" "$out" "$text"
    check_lacks "$name: not complete" "$out" "Update complete!"
    check_eq "$name: the old stamp stays" "$(cat "$client/client_version.txt" 2>/dev/null)" 1.0.0
    check_eq "$name: the old client stays, file for file" "$(tree_digest "$client")" "$installed"
    check_eq "$name: no archive left behind" "$(ls "$client" | grep -c 'update.zip')" 0
  done

  control "fault?name="
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "update to 2.0.0 once the faults are off" "$out" "Update complete! Version 2.0.0"
  check_eq "update to 2.0.0: the notes" "$(cat "$client/NOTES.txt" 2>/dev/null)" \
    "Kestrune demo client, version 2.0.0"
}

# ---- Play and the status probe ----------------------------------------------------------
play_status_tests() {
  local roaming=$work/Roaming local=$work/Local
  mkdir -p "$roaming" "$local"
  start_server --version 1.0.0 --players 17
  local base=http://127.0.0.1:$port/
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "play: the client is installed first" "$out" "Update complete!"

  run_win "$roaming" "$local" "$probe" play "$base"
  check_has "play: the client is started" "$out" "Client launched, PID: "
  local client=$roaming/Tallowen tries
  for tries in $(seq 100); do
    [ -s "$client/demo-client.log" ] && break
    sleep 0.1
  done
  check_eq "play: the client runs in its own folder" "$(tr -d '\r' <"$client/demo-client.log" 2>/dev/null)" \
    "started in $(winpath "$client")"

  run_win "$roaming" "$local" "$probe" status "${base}api/tibia/server/status"
  check_has "status: online with the server's players" "$out" "status online=1 players=17"
  control "status?online=0"
  run_win "$roaming" "$local" "$probe" status "${base}api/tibia/server/status"
  check_has "status: offline" "$out" "status online=0 "
}

# ---- self-update of the real executable -------------------------------------------------
self_update_tests() {
  local roaming=$work/Roaming local=$work/Local app=$work/app
  mkdir -p "$roaming" "$local" "$app"
  local old_sum new_sum files_sum
  old_sum=$(sha256sum <"$launcher" | cut -d' ' -f1)
  new_sum=$(sha256sum <"$new_launcher" | cut -d' ' -f1)
  files_sum=$(sha256sum <"$files_launcher" | cut -d' ' -f1)

  # A wrong checksum beside the newer executable (a plain file server on the next port):
  # the download is refused and the running executable stays as it was.
  cp "$files_launcher" "$app/Tallowen.exe"
  mkdir -p "$work/published"
  cp "$new_launcher" "$work/published/Tallowen.exe"
  echo "$(printf '%064d' 0)  Tallowen.exe" >"$work/published/Tallowen.exe.sha256"
  local demo_port=$port
  port=$((demo_port + 1))
  serve python3 -m http.server --bind 127.0.0.1 --directory "$work/published" "$port"
  run_win "$roaming" "$local" "$app/Tallowen.exe"
  check_eq "wrong checksum: exit code" "$rc" 1
  check_has "wrong checksum: the failure is logged" "$(cat "$local/Tallowen/launcher.log")" "Failed to update: "
  check_eq "wrong checksum: the executable is untouched" "$(sha256sum <"$app/Tallowen.exe" | cut -d' ' -f1)" "$files_sum"
  check_eq "wrong checksum: no .old file" "$(ls -a "$app" | grep -c '\.old')" 0
  stop_server
  port=$demo_port
  cp "$launcher" "$app/Tallowen.exe"

  # The demo server publishes the newer build: it replaces the running file, the old one
  # is set aside as the hidden .old file, and the new one starts and runs.
  start_server --launcher "$new_launcher" --launcher-name Tallowen.exe
  run_win "$roaming" "$local" "$app/Tallowen.exe" --first second
  check_eq "update: the old process ends with code 0" "$rc" 0
  local log tries
  for tries in $(seq 300); do
    log=$(cat "$local/Tallowen/launcher.log")
    [ "$(grep -c "Local SHA256: $new_sum" <<<"$log")" -ge 1 ] && break
    sleep 0.1
  done
  check_has "update: applied and restarting" "$log" "Update applied successfully - restarting..."
  check_has "update: the new executable runs its own check" "$log" "Local SHA256: $new_sum"
  check_eq "update: the file is the new build" "$(sha256sum <"$app/Tallowen.exe" | cut -d' ' -f1)" "$new_sum"
  local old_file
  old_file=$(ls -a "$app" | grep '\.old$' | head -n 1)
  if [ -n "$old_file" ]; then
    check_eq "update: the .old file is the old build" "$(sha256sum <"$app/$old_file" | cut -d' ' -f1)" "$old_sum"
    local attributes
    attributes=$(wine cmd /c attrib "$(winpath "$app/$old_file")" 2>/dev/null | tr -d '\r')
    check_has "update: the .old file is hidden" "${attributes:0:12}" "H"
  else
    fail "update: the old build kept as .old" "$(ls -a "$app")"
  fi
  # The new process is the one that goes on: its own start finds nothing newer.
  for tries in $(seq 300); do
    grep -q "Remote SHA256: $new_sum" "$local/Tallowen/launcher.log" && break
    sleep 0.1
  done
  check_eq "update: the new build finds itself current" \
    "$(grep -c "Update applied successfully" "$local/Tallowen/launcher.log")" 1
}

case $group in
  startup) startup_tests "$@" ;;
  install | play_status | self_update)
    server=$1 port=$2 probe=$3 demo_client=$4 launcher=$5 new_launcher=$6 files_launcher=$7
    if [ ! -x "$server" ]; then
      echo "no demo server: configure with -DLAUNCHER_DEMO_SERVER=<Linux build>/tools/kestrune-demo-server"
      exit 1
    fi
    "${group}_tests"
    ;;
  *)
    echo "unknown group $group"
    exit 2
    ;;
esac
echo "$group: $failed failed"
[ "$failed" -lt 100 ] || failed=100
exit "$failed"
