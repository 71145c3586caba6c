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
source "$here/checks.sh"
group=$1
shift

work=$(mktemp -d /tmp/winlauncher.XXXXXX)
server_pid=
# The Evergreen WebView2 runtime's registry entry, per user.
runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
# Where an installed runtime's files are: per machine, in the 32-bit view.
files_key='HKLM\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
cleanup() {
  [ -n "${box_answerer:-}" ] && kill "$box_answerer" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  wine reg delete "$runtime_key" /f >/dev/null 2>&1 </dev/null
  wine reg delete "$files_key" /reg:32 /f >/dev/null 2>&1 </dev/null
  stop_xvfb
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The window run needs a display and a WebView2 runtime: an Xvfb of its own, and a
# runtime version in wine's registry. Wine has no runtime files, so every window run
# ends with "[WebView2 Error] ..." and code 1 once its (hidden) window exists.
start_xvfb "$work"
with_runtime() { wine reg add "$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f >/dev/null 2>&1 </dev/null; }
without_runtime() { wine reg delete "$runtime_key" /f >/dev/null 2>&1 </dev/null; }
with_runtime

# A start that ends with code 1 before its window tells the player in a message box
# titled "<name> Launcher", which holds the start until it is closed. While the answerer
# runs, every such box on the screen is closed with Return and its title noted (once per
# box) in $work/boxes.
box_answerer=
start_box_answerer() {
  : >"$work/boxes"
  (
    declare -A seen
    while :; do
      for box in $(xdotool search --onlyvisible --name ' Launcher$' 2>/dev/null); do
        if [ -z "${seen[$box]:-}" ]; then
          seen[$box]=1
          xdotool getwindowname "$box" >>"$work/boxes" 2>/dev/null
        fi
        xdotool key --window "$box" Return >/dev/null 2>&1
      done
      sleep 0.2
    done
  ) &
  box_answerer=$!
}
stop_box_answerer() {
  [ -n "$box_answerer" ] && kill "$box_answerer" 2>/dev/null && wait "$box_answerer" 2>/dev/null
  box_answerer=
}
boxes_seen() { cat "$work/boxes" 2>/dev/null; }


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
  # $run_out, when set, names the files instead (for runs in the background).
  local streams=${run_out:-$work/std}
  wine cmd /c "$line" >"${streams}out" 2>"${streams}err" </dev/null
  rc=$?
  out=$(tr -d '\r' <"${streams}out")
  err=$(tr -d '\r' <"${streams}err")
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
    start_box_answerer
    run_win "$appdata" "$localappdata" "$app/Tallowen.exe"
    stop_box_answerer
    check_eq "$name: exit code" "$rc" "$code"
    # The failures of the sequence itself (standard output) are shown in a box; the
    # unknown user folders end the process before anything is known of it.
    if [[ $code == 1 && $text == Failed* ]]; then
      check_eq "$name: the start failure box" "$(boxes_seen)" "Tallowen Launcher"
    else
      check_eq "$name: no box" "$(boxes_seen)" ""
    fi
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
  check_eq "install: the archive kept in %LocalAppData%\\Tallowen" \
    "$(cmp -s "$local/Tallowen/client-archive.zip" "$work/server/release-1.0.0/files/client-1.0.0.zip" && echo same)" same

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
  check_has "update to 2.0.0: assembled from the kept archive" "$out" "from the previous archive; fetching"
  check_lacks "update to 2.0.0: no doubt on the way" "$out" "Could not reuse the previous archive"
  check_eq "update to 2.0.0: the notes" "$(cat "$client/NOTES.txt" 2>/dev/null)" \
    "Kestrune demo client, version 2.0.0"
  check_eq "update to 2.0.0: the client executable" "$(cmp -s "$demo_client" "$client/Kestrune.exe" && echo same)" same

  # With a release key: the demo server signs its release, the App checks the signature
  # with the cross-built libsodium, keeps the signed time, and refuses another key's.
  local publisher
  publisher=$(dirname "$server")/../src/publish/kestrune-publish
  "$publisher" --generate-key "$work/release.key" --public-key "$work/release.pub" --no-password >/dev/null
  "$publisher" --generate-key "$work/other.key" --public-key "$work/other.pub" --no-password >/dev/null
  stop_server
  start_server --version 3.0.0 --sign "$work/release.key"
  run_win "$roaming" "$local" "$probe" update "$base" "$(sed -n 2p "$work/release.pub")"
  check_has "signed release: the signature checked" "$out" "Client info signed by key"
  check_has "signed release: complete" "$out" "Update complete! Version 3.0.0"
  check_eq "signed release: its signed time kept" \
    "$([ -s "$local/Tallowen/client-manifest-time.txt" ] && echo kept)" kept
  control "publish?version=3.1.0"
  run_win "$roaming" "$local" "$probe" update "$base" "$(sed -n 2p "$work/other.pub")"
  check_has "another key's release: refused" "$out" \
    "Cannot update: failed to fetch client info: signature client.windows.json.minisig: signed by key"
  check_lacks "another key's release: nothing downloaded" "$out" "Downloading http"
  check_eq "another key's release: the stamp stays" "$(cat "$client/client_version.txt" 2>/dev/null)" 3.0.0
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
  check_eq "play: the client runs in its own folder" "$(head -n1 "$client/demo-client.log" 2>/dev/null | tr -d '\r')" \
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
  start_box_answerer
  run_win "$roaming" "$local" "$app/Tallowen.exe"
  stop_box_answerer
  check_eq "wrong checksum: exit code" "$rc" 1
  check_eq "wrong checksum: the player is told in a box" "$(boxes_seen)" "Tallowen Launcher"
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

  # Launchers started together while the newer build is published: one replaces the
  # file, the others wait for it and restart into it. Each reaches its window run (under
  # wine: "[WebView2 Error] " on the standard output that a restarted launcher inherits)
  # as the new build, and nothing but the hidden old file and the lock is left.
  local n spacing i round=0 outs tries reached
  start_box_answerer
  for n in 2 3; do
    for spacing in 0 0.02 0.05 0.15; do
      round=$((round + 1))
      rm -f "$app/.Tallowen.exe.old"
      cp "$launcher" "$app/Tallowen.exe"
      local runs=()
      for i in $(seq "$n"); do
        [ "$i" -gt 1 ] && sleep "$spacing"
        run_out="$work/together$i." run_win "$roaming" "$local" "$app/Tallowen.exe" together &
        runs+=($!)
      done
      wait "${runs[@]}"
      # Under wine the swap is two renames (the one-step replace is refused), so for a
      # moment no file stands at the path (docs/faults.md): a start that falls exactly
      # there finds nothing to run, as a shortcut would. That start is made again.
      for i in $(seq "$n"); do
        if grep -q "Can't recognize" "$work/together$i.err"; then
          echo "note: launcher $i of $n started while the path was between the swap's renames; started again"
          run_out="$work/together$i." run_win "$roaming" "$local" "$app/Tallowen.exe" together
        fi
      done
      for tries in $(seq 300); do
        reached=0
        for i in $(seq "$n"); do grep -q '\[WebView2 Error\] ' "$work/together$i.out" && reached=$((reached + 1)); done
        [ "$reached" = "$n" ] && break
        sleep 0.1
      done
      sleep 0.5  # the last ones to end their process
      outs=$(cat "$work"/together*.out | tr -d '\r')
      check_eq "$n launchers ${spacing}s apart: every one reaches its window run" "$reached" "$n"
      [ "$reached" = "$n" ] || head -c 3000 "$work"/together*.out "$work"/together*.err
      check_lacks "$n launchers ${spacing}s apart: no update fails" "$outs" "Failed to update"
      check_eq "$n launchers ${spacing}s apart: the file is the new build" \
        "$(sha256sum <"$app/Tallowen.exe" | cut -d' ' -f1)" "$new_sum"
      check_eq "$n launchers ${spacing}s apart: nothing else beside it" "$(ls -A "$app" | sort | tr '\n' ' ')" \
        ".Tallowen.exe.lock .Tallowen.exe.old Tallowen.exe "
      check_eq "$n launchers ${spacing}s apart: one name for the folders" \
        "$(ls "$roaming" "$local" | grep -v -e '^Tallowen$' -e '^Tallowen.exe$' -e ':$' -e '^$')" ""
      rm -f "$work"/together*
    done
  done
  stop_box_answerer
  check_eq "launchers started together: no start failure box" "$(boxes_seen)" ""

  # Killed between the two renames: no file at the launcher's path, the new file and the
  # hidden old one beside it. The old one, started by hand, finishes the swap and
  # restarts as Tallowen.exe, under that name.
  rm -f "$app/Tallowen.exe" "$app/.Tallowen.exe.old"
  cp "$launcher" "$app/.Tallowen.exe.old"
  cp "$new_launcher" "$app/.Tallowen.exe.new"
  start_box_answerer
  run_out="$work/cut." run_win "$roaming" "$local" "$app/.Tallowen.exe.old" cut
  local cut_rc=$rc
  for tries in $(seq 300); do
    grep -q '\[WebView2 Error\] ' "$work/cut.out" && break
    sleep 0.1
  done
  sleep 0.5
  stop_box_answerer
  check_eq "cut swap, started as the old file: exit code" "$cut_rc" 0
  check_has "cut swap: the swap is finished" "$(cat "$local/Tallowen/launcher.log")" \
    "An interrupted update was finished: the new launcher is in place"
  # The log writes a backslash as two.
  local started_as target_path
  started_as=$(winpath "$app/.Tallowen.exe.old")
  target_path=$(winpath "$app/Tallowen.exe")
  check_has "cut swap: it restarts as its target" "$(cat "$local/Tallowen/launcher.log")" \
    "Started as ${started_as//\\/\\\\}: restarting as ${target_path//\\/\\\\}"
  check_eq "cut swap: the new build at the path" "$(sha256sum <"$app/Tallowen.exe" | cut -d' ' -f1)" "$new_sum"
  check_has "cut swap: the restarted launcher reaches its window run" "$(tr -d '\r' <"$work/cut.out")" "[WebView2 Error] "
  check_eq "cut swap: no folders named after the old file" "$(ls -A "$roaming" "$local" | grep -c '^\.Tallowen')" 0
  check_eq "cut swap: no box" "$(boxes_seen)" ""
}

# ---- what an archive may hold and overwrite ------------------------------------------------
# publish VERSION NAME=CONTENT...: an archive of those entries under "Kestrune/" (CONTENT
# "@file" takes a file's bytes), and the manifest naming it with its digest.
publish() {
  local version=$1
  shift
  python3 - "$work/published/client-$version.zip" "$@" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for spec in sys.argv[2:]:
        name, content = spec.split("=", 1)
        data = open(content[1:], "rb").read() if content.startswith("@") else content.encode()
        archive.writestr("Kestrune/" + name, data)
PY
  local digest
  digest=$(sha256sum <"$work/published/client-$version.zip" | cut -d' ' -f1)
  printf '{"version":"%s","executable":"Kestrune.exe","download_url":"http://127.0.0.1:%s/client-%s.zip","hash":"%s"}' \
    "$version" "$port" "$version" "$digest" >"$work/published/client.windows.json"
}

# hold FILE all|read MILLISECONDS: a Windows process holds FILE open; returns once it does.
hold() {
  rm -f "$1.held"
  wine "$holder" "$(winpath "$1")" "$2" "$3" >/dev/null 2>&1 </dev/null &
  holder_pid=$!
  local tries
  for tries in $(seq 200); do [ -e "$1.held" ] && break; sleep 0.05; done
}

extract_tests() {
  local roaming=$work/Roaming local=$work/Local
  mkdir -p "$roaming" "$local" "$work/published"
  serve python3 -m http.server --bind 127.0.0.1 --directory "$work/published" "$port"
  local base=http://127.0.0.1:$port/
  local client=$roaming/Tallowen

  publish 1 "Kestrune.exe=@$demo_client" "NOTES.txt=one" "data/a.bin=aaaa"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "install: complete" "$out" "Update complete! Version 1"

  # Names Windows cannot create refuse the archive before anything of it is written.
  local installed name
  installed=$(tree_digest "$client")
  for name in 'CONIN$' 'conout$.txt' 'q?.txt' 'a<b>.txt' 'nul.txt' 'name.' 'COM¹'; do
    publish 2 "NOTES.txt=two" "$name=x" "data/z.bin=z"
    run_win "$roaming" "$local" "$probe" update "$base"
    # (the log escapes the quotes)
    check_has "name \"$name\": refused" "$out" \
      'Extraction failed: entry \"Kestrune/'"$name"'\" has a name this system cannot create as it is'
    check_eq "name \"$name\": nothing written" "$(tree_digest "$client")" "$installed"
    check_eq "name \"$name\": the stamp stays" "$(tr -d '\r' <"$client/client_version.txt")" 1
  done

  # A short name refuses the archive only where it would write another file: a long name
  # beside it in the archive that it may stand for, or a file of another name in the folder.
  publish 2 "NOTES.txt=two" "Program Files.txt=long" "PROGRA~1.TXT=x"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "PROGRA~1.TXT beside Program Files.txt: refused" "$out" \
    'Extraction failed: entry \"Kestrune/PROGRA~1.TXT\" has a short name that may stand for \"Program Files.txt\" beside it'
  check_eq "PROGRA~1.TXT beside Program Files.txt: nothing written" "$(tree_digest "$client")" "$installed"
  echo long >"$client/Long file name.txt"
  installed=$(tree_digest "$client")
  local short
  short=$(wine "$short_name" "$(winpath "$client/Long file name.txt")" 2>/dev/null | tr -d '\r')
  check_has "the system gives the long name a short one" "$short" "~"
  publish 2 "NOTES.txt=two" "$short=x"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "the short name of a file in the folder: refused" "$out" \
    'Extraction failed: entry \"Kestrune/'"$short"'\" has a short name of \"Long file name.txt\" in the folder'
  check_eq "the short name of a file in the folder: nothing written" "$(tree_digest "$client")" "$installed"
  rm "$client/Long file name.txt"
  publish 2 "NOTES.txt=two" "PROGRA~1.TXT=alone"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "PROGRA~1.TXT alone: installed" "$out" "Update complete! Version 2"
  check_eq "PROGRA~1.TXT alone: written under its name" "$(cat "$client/PROGRA~1.TXT" 2>/dev/null)" "alone"
  rm -f "$client/PROGRA~1.TXT"

  # An entry on the launcher's own files, in any letter case, is left out with a warning;
  # the rest installs.
  for name in 'CONFIG.TOML' 'Client_Version.txt/x' 'UPDATE.ZIP'; do
    publish 2 "NOTES.txt=two $name" "$name=planted"
    run_win "$roaming" "$local" "$probe" update "$base"
    check_has "launcher's file \"$name\": left out" "$out" \
      'Left out of the install: entry \"Kestrune/'"$name"'\" would overwrite the launcher'"'"'s own'
    check_has "launcher's file \"$name\": the rest installed" "$out" "Update complete! Version 2"
    check_eq "launcher's file \"$name\": the rest written" "$(cat "$client/NOTES.txt")" "two $name"
    check_eq "launcher's file \"$name\": nothing planted" "$(grep -rlx planted "$client" | wc -l)" 0
    check_eq "launcher's file \"$name\": the stamp after it" "$(tr -d '\r' <"$client/client_version.txt")" 2
  done

  # Two names of one file (letter case beyond ASCII): the later entry wins whole.
  publish 3 "NOTES.txt=three" "É.bin=the upper-case entry, longer" "é.bin=lower"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "É.bin and é.bin: complete" "$out" "Update complete! Version 3"
  check_eq "É.bin and é.bin: one file" "$(ls "$client" | grep -c '\.bin$')" 1
  check_eq "É.bin and é.bin: the later entry whole" "$(cat "$client"/*.bin)" "lower"

  # A reader that shares everything (an indexer) is no running client.
  hold "$client/NOTES.txt" all 6000
  publish 4 "NOTES.txt=four"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "held with full sharing: complete" "$out" "Update complete! Version 4"
  check_eq "held with full sharing: replaced" "$(cat "$client/NOTES.txt")" "four"
  wait "$holder_pid"
  # One that denies writes for a moment (a scanner) is waited for.
  hold "$client/NOTES.txt" read 1500
  publish 5 "NOTES.txt=five"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "held briefly without write sharing: complete" "$out" "Update complete! Version 5"
  check_eq "held briefly without write sharing: replaced" "$(cat "$client/NOTES.txt")" "five"
  wait "$holder_pid"
  # One that keeps denying them is refused like a running client.
  hold "$client/NOTES.txt" read 8000
  publish 6 "NOTES.txt=six"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "held for long without write sharing: refused" "$out" \
    "Extraction failed: the client is running; close it and try again"
  check_eq "held for long without write sharing: kept" "$(cat "$client/NOTES.txt")" "five"
  wait "$holder_pid"
  rm -f "$client/NOTES.txt.held"

  # The running client.
  (cd "$client" && KESTRUNE_DEMO_CLIENT_STAY=8000 exec wine Kestrune.exe >/dev/null 2>&1 </dev/null) &
  local client_pid=$! tries
  for tries in $(seq 100); do [ -s "$client/demo-client.log" ] && break; sleep 0.1; done
  publish 7 "Kestrune.exe=@$demo_client" "NOTES.txt=seven"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "the client runs: refused" "$out" "Extraction failed: the client is running; close it and try again"
  check_eq "the client runs: nothing written" "$(cat "$client/NOTES.txt")" "five"
  wait "$client_pid"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "the client has ended: complete" "$out" "Update complete! Version 7"

  # The next update leaves alone what holds its bytes already (the program) and repairs
  # the rest: a file with a byte changed, a folder where a file belongs.
  local program_before
  program_before=$(stat -c '%i %y' "$client/Kestrune.exe")
  printf 'sevex' >"$client/NOTES.txt"
  rm -rf "$client/data/a.bin"
  mkdir -p "$client/data/a.bin/inner"
  printf x >"$client/data/a.bin/inner/x.txt"
  publish 8 "Kestrune.exe=@$demo_client" "NOTES.txt=seven" "data/a.bin=aaaa"
  run_win "$roaming" "$local" "$probe" update "$base"
  check_has "repair: complete" "$out" "Update complete! Version 8"
  check_eq "repair: a byte changed is written again" "$(cat "$client/NOTES.txt")" "seven"
  check_eq "repair: a folder in a file's place gives way" "$(cat "$client/data/a.bin")" "aaaa"
  check_eq "repair: the equal program is left alone" "$(stat -c '%i %y' "$client/Kestrune.exe")" "$program_before"
  stop_server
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
  extract)
    port=$1 probe=$2 demo_client=$3 holder=$4 short_name=$5
    extract_tests
    ;;
  *)
    echo "unknown group $group"
    exit 2
    ;;
esac
echo "$group: $failed failed"
[ "$failed" -lt 100 ] || failed=100
exit "$failed"
