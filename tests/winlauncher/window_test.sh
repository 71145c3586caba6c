#!/usr/bin/env bash
# The real Tallowen.exe in its WebView2 window under wine, with the stand-in runtime
# (standin-runtime/: Debian's Chromium behind a WebView2 library) against the demo server,
# driven with real X input (xdotool) on an Xvfb of its own. ctest runs it:
#   window_test.sh GROUP DEMO_SERVER PORT BROKER_PORT LAUNCHER DEMO_CLIENT RUNTIME_DLL BOX_READER ARTIFACTS
# GROUP: page (the whole page: install, Play, settings, folder, refusals, drag, exit
# button, screenshots) | failures (a renderer's exit, closing the window, the browser's
# exit).
# Needs WINEPREFIX and a running wineserver (scripts/lib/windows.sh). Prints "ok"/"FAIL"
# per check; the exit code is the number of failed checks (capped at 100).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
group=$1 server=$2 port=$3 broker_port=$4 launcher=$5 demo_client=$6 runtime=$7 box_reader=$8 artifacts=$9
source "$here/checks.sh"
source "$here/standin-runtime/standin.sh"

work=$(mktemp -d /tmp/winwindow.XXXXXX)
mkdir -p "$artifacts"
rm -f "$artifacts/window-$group-"*
server_pid= app_pid=
cleanup() {
  local status=$?
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  standin_broker_stop
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  standin_remove
  stop_xvfb
  # A failed run keeps the servers' logs and the journal beside the launcher's output.
  if [ "$status" -ne 0 ]; then
    local name
    for name in server.log broker.log journal.jsonl; do
      [ -f "$work/$name" ] && cp "$work/$name" "$artifacts/window-$group-$name"
    done
  fi
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: until COMMAND succeeds.
wait_for() {
  local tenths=$(($1 * 10))
  shift
  local i
  for i in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
start_xvfb "$work"
standin_install "$runtime" || { echo "cannot register the stand-in runtime"; exit 1; }

# The demo server publishes the launcher that runs, so the self-update pass finds it
# current; a slow download keeps the counters moving for a while.
app=$work/app
mkdir -p "$app" "$work/server"
cp "$launcher" "$app/Tallowen.exe"
start_server() {
  local attempt
  for attempt in $(seq 60); do
    "$server" --port "$port" --client-exe "$demo_client" --launcher "$app/Tallowen.exe" --launcher-name Tallowen.exe \
      --work "$work/server" --data-kib 8192 --rate-kib 1024 --players 17 >"$work/server.log" 2>&1 &
    server_pid=$!
    if wait_for 5 curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then return 0; fi
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    sleep 1
  done
  echo "the demo server did not start"
  cat "$work/server.log"
  exit 1
}
start_server

roaming=$work/Roaming local=$work/Local
mkdir -p "$roaming" "$local"
journal=$work/journal.jsonl
export KESTRUNE_STANDIN_JOURNAL
KESTRUNE_STANDIN_JOURNAL=$(winpath "$journal")

# start_launcher [BROKER OPTION...]: a fresh broker and the launcher in the background.
# The launcher's output stays in the artifacts, one pair of files per start
# (window-<group>-<n>.stdout/.stderr): what it wrote before a crash or a hang is there.
launches=0
launcher_out= launcher_err=
start_launcher() {
  : >"$journal"
  standin_broker "$broker_port" "$work/broker.log" "$@" || exit 1
  launches=$((launches + 1))
  launcher_out=$artifacts/window-$group-$launches.stdout launcher_err=$artifacts/window-$group-$launches.stderr
  wine cmd /c "set APPDATA=$(winpath "$roaming")&& set LOCALAPPDATA=$(winpath "$local")&& $(winpath "$app/Tallowen.exe")" \
    >"$launcher_out" 2>"$launcher_err" </dev/null &
  app_pid=$!
}
# wait_launcher SECONDS: its exit code in $rc ("timeout" when it did not end).
wait_launcher() {
  if wait_for "$1" bash -c "! kill -0 $app_pid 2>/dev/null"; then
    wait "$app_pid"
    rc=$?
  else
    rc=timeout
    kill "$app_pid" 2>/dev/null
  fi
  app_pid=
  standin_broker_stop
}
window_id() { xdotool search --name '^Tallowen Launcher$' 2>/dev/null | head -n 1; }
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
# The window's top-left corner on the screen: "X Y".
origin() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}'; }
journal_has() { grep -qF -- "$1" "$journal" 2>/dev/null; }
page_eval() { standin_control "{\"op\":\"eval\",\"expression\":$(jq -Rn --arg e "$1" '$e')}" | jq -r '.value'; }
page_text() { page_eval 'document.body.innerText'; }
# click X Y: a press and release at a point of the page, with the real pointer.
click() {
  local x y
  read -r x y < <(origin "$window")
  xdotool mousemove $((x + $1)) $((y + $2)) sleep 0.1 click 1
}
settings_shown() { [ "$(page_eval "document.querySelector('input[type=checkbox]') !== null")" = true ]; }
# click_element SELECTOR: a click at the middle of the page's element.
click_element() {
  local r
  r=$(standin_control "{\"op\":\"rect\",\"selector\":$(jq -Rn --arg s "$1" '$s')}" | jq -r '.value | "\(.x + .width / 2 | floor) \(.y + .height / 2 | floor)"')
  click ${r% *} ${r#* }
}
shot() { import -window "$window" "$artifacts/$1.png"; }
# compare_linux NAME LINUX_SHOT BOUND: the Windows window's screenshot NAME next to the Linux
# window's of the same state (the end-to-end window tests' screenshot of the whole screen,
# the window in its middle), their root mean square difference at most BOUND (0..1).
compare_linux() {
  local linux=$artifacts/../e2e/$2.png size rmse
  if [ ! -f "$linux" ]; then
    echo "skip $1 next to the Linux window: no $linux (the end-to-end window tests make it)"
    return
  fi
  size=$(identify -format '%w %h' "$linux")
  convert "$linux" -crop "440x700+$(((${size% *} - 440) / 2))+$(((${size#* } - 700) / 2))" +repage \
    "$artifacts/$1-linux.png"
  convert "$artifacts/$1-linux.png" "$artifacts/$1.png" +append "$artifacts/$1-side-by-side.png"
  rmse=$(compare -metric RMSE "$artifacts/$1-linux.png" "$artifacts/$1.png" null: 2>&1 | sed -n 's/.*(\(.*\))/\1/p')
  if awk -v r="$rmse" -v b="$3" 'BEGIN { exit !(r != "" && r <= b) }'; then
    pass "$1: like the Linux window (RMSE $rmse <= $3)"
  else
    fail "$1: like the Linux window" "RMSE ${rmse:-none} > $3 (see $artifacts/$1-side-by-side.png)"
  fi
}

# The bridge key of the current document, as the window last posted it to the page; a
# call message as the transport writes it.
bridge_key() {
  jq -r 'select(.event == "post-string") | .message' "$journal" | grep '^kestrune-key ' | tail -n 1 | cut -d' ' -f3
}
post_call() {
  page_eval "window.chrome.webview.postMessage('{\"key\":\"$(bridge_key)\",\"origin\":\"https://kestrune.localhost\",\"kind\":\"call\",\"name\":\"$1\",\"id\":\"$1-test\",\"args\":$2}')" >/dev/null
}
# The page's drag messages so far; more of them than N.
drag_messages() {
  jq -r 'select(.event == "web-message") | .json | fromjson | fromjson? | .kind? // empty' "$journal" 2>/dev/null |
    grep -c '^drag$'
}
more_drag_messages() { [ "$(drag_messages)" -gt "$1" ]; }
local_line() { tr -d '\r' <"$roaming/Tallowen/config.toml" | grep '^enablelocal'; }
local_line_is_not() { [ "$(local_line)" != "$1" ]; }
posted_answers() { grep -c '"post-string"' "$journal"; }

# ---- the whole page ---------------------------------------------------------------------
page_tests() {
  # The first load's completion is held back: the window stays hidden until it comes.
  start_launcher --hold-first-load-ms 2500
  wait_for 60 grep -q 'request-answered.*"uri":"https://kestrune.localhost/"' "$journal"
  wait_for 20 journal_has '"event":"web-message"'
  window=$(window_id)
  check_eq "the window exists while the page loads" "$([ -n "$window" ] && echo yes)" yes
  check_eq "hidden until the first load completes" "$([ -n "$window" ] && viewable "$window" && echo shown || echo hidden)" hidden
  wait_for 20 journal_has '"navigation-completed"'
  if wait_for 10 viewable "$window"; then pass "shown once the first load has completed"; else fail "shown once the first load has completed"; fi

  # What the window asked of the web view.
  local settings
  settings=$(jq -c 'select(.event == "setting") | [.name, .value]' "$journal" | sort | tr '\n' ' ')
  local expected
  for expected in '["AreBrowserAcceleratorKeysEnabled",false]' '["AreDefaultContextMenusEnabled",false]' \
    '["AreDevToolsEnabled",false]' '["AreHostObjectsAllowed",false]' '["IsPinchZoomEnabled",true]' \
    '["IsStatusBarEnabled",false]' '["IsSwipeNavigationEnabled",false]' '["IsWebMessageEnabled",true]' \
    '["IsZoomControlEnabled",false]'; do
    check_has "web view setting $expected" "$settings" "$expected"
  done
  local environment
  environment=$(jq -c 'select(.event == "environment")' "$journal")
  check_has "browser arguments: SmartScreen off" "$environment" '"browserArguments":"--disable-features=msSmartScreenProtection"'
  check_has "user data folder beside the configuration folder, named like the executable" "$environment" \
    "\"userDataFolder\":$(jq -Rn --arg p "$(winpath "$roaming")\\Tallowen.exe" '$p')"
  check_has "the runtime is entered as an installed one" "$environment" '"runtimeType":0'
  check_has "web view background fully transparent" "$(grep '"background"' "$journal")" '"a":0'
  check_has "zoom factor 1" "$(grep '"zoom"' "$journal")" '"value":1.0'
  check_has "bounds: the whole 440 x 700 client area" "$(grep '"bounds"' "$journal" | tail -n 1)" \
    '"bottom":700,"event":"bounds","left":0,"ms"'
  check_lacks "no request left unserved" "$(cat "$journal")" '"request-unserved"'
  local log
  log=$(cat "$local/Tallowen/launcher.log")
  check_has "the self-update pass ran first and found the executable current" "$log" \
    "Remote SHA256: $(sha256sum <"$app/Tallowen.exe" | cut -d' ' -f1)"
  check_lacks "the self-update pass: nothing to apply" "$log" "Update applied successfully"

  # The page installs the client; the counters move meanwhile.
  local counters="" text
  for _ in $(seq 150); do
    text=$(page_eval "document.querySelector('[class*=progress-info]')?.textContent ?? ''")
    [ -n "$text" ] && [ "$text" != null ] && counters+="$text"$'\n'
    page_text | grep -qF "✓ Cliente atualizado e pronto para jogar!" && break
    sleep 0.2
  done
  if [ "$(sort -u <<<"$counters" | grep -c .)" -ge 3 ]; then
    pass "install: the counters move"
  else
    fail "install: the counters move" "$counters"
  fi
  check_has "install: the ready message" "$(page_text)" "✓ Cliente atualizado e pronto para jogar!"
  check_eq "install: the client is there" "$(cat "$roaming/Tallowen/client_version.txt" 2>/dev/null)" 1.0.0
  sleep 1  # the status line's first answer
  shot windows-ready
  compare_linux windows-ready FirstStartInstallsTheClientWithAMovingProgressBar-ready 0.10

  # Play, clicked with the real pointer.
  click 220 369
  if wait_for 20 test -s "$roaming/Tallowen/demo-client.log"; then
    check_eq "Jogar starts Kestrune.exe in its folder" "$(head -n1 "$roaming/Tallowen/demo-client.log" | tr -d '\r')" \
      "started in $(winpath "$roaming/Tallowen")"
  else
    fail "Jogar starts Kestrune.exe in its folder" "no demo-client.log"
  fi

  # Refusals. A call from a document of another origin gets no answer (the broker hands
  # the window a message as a frame of that origin would send it).
  local before
  before=$(posted_answers)
  standin_control "{\"op\":\"inject-message\",\"source\":\"https://elsewhere.example/frame.html\",\"json\":$(jq -Rn --arg m "{\"key\":\"$(bridge_key)\",\"origin\":\"https://elsewhere.example\",\"kind\":\"call\",\"name\":\"App.Version\",\"id\":\"App.Version-1\",\"args\":[]}" '$m | tojson')}" >/dev/null
  wait_for 10 grep -q 'Blocked request from unauthorized origin' "$launcher_err"
  check_has "a message from another origin is refused" "$(tr -d '\r' <"$launcher_err")" \
    "ERR | Blocked request from unauthorized origin: https://elsewhere.example"
  sleep 0.5
  check_eq "a message from another origin gets no answer" "$(posted_answers)" "$before"
  # Navigations away, frames of other origins, new windows.
  page_eval "location.href = 'http://127.0.0.1:$port/'; 1" >/dev/null
  wait_for 10 journal_has "\"cancelled\":true,\"event\":\"navigation-starting\",\"ms\""
  check_has "a navigation away from the page is cancelled" "$(grep '"navigation-starting"' "$journal" | tail -n 1)" \
    "\"cancelled\":true"
  page_eval "(() => { const f = document.createElement('iframe'); f.src = 'http://127.0.0.1:$port/client.windows.json';
    document.body.appendChild(f); return 1; })()" >/dev/null
  wait_for 10 journal_has '"frame-navigation-starting"'
  check_has "a frame of another origin is refused" "$(grep '"frame-navigation-starting"' "$journal" | tail -n 1)" \
    '"cancelled":true'
  # The frame goes again: it would lengthen the page under the screenshots to come.
  page_eval "document.querySelectorAll('iframe').forEach((f) => f.remove()); 1" >/dev/null
  page_eval "window.open('https://kestrune.localhost/popup'); 1" >/dev/null
  page_eval "(() => { const a = document.createElement('a'); a.href = 'https://kestrune.localhost/blank';
    a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); return 1; })()" >/dev/null
  wait_for 10 bash -c "[ \$(grep -c '\"new-window-requested\"' '$journal') -ge 2 ]"
  check_eq "window.open and target=_blank ask for new windows, both refused" \
    "$(jq -c 'select(.event == "new-window-requested") | .handled' "$journal" | tr '\n' ' ')" "true true "
  sleep 0.5
  check_eq "no other page opened" "$(standin_control '{"op":"state"}' | jq -r '.value.pages')" 1
  check_eq "the page stays at its origin" "$(page_eval 'location.href')" "https://kestrune.localhost/"
  check_lacks "the demo server saw no request from the web view" "$(cat "$work/server.log")" "client.windows.json HTTP/1.1\" 200 - Chrome"
  # An unknown operation, and wrong arguments.
  post_call App.NoSuchOperation '[]'
  post_call App.ToggleLocal '[]'
  post_call App.ToggleLocal '["yes"]'
  wait_for 10 bash -c "grep -c 'error parsing arguments' '$launcher_err' | grep -q 2"
  local errors
  errors=$(tr -d '\r' <"$launcher_err")
  check_has "an unknown operation is reported" "$errors" "ERR | method 'App.NoSuchOperation' not registered"
  check_has "a missing argument is reported" "$errors" "ERR | error parsing arguments: "
  check_eq "wrong arguments: both reported" "$(grep -c 'ERR | error parsing arguments: ' <<<"$errors")" 2

  # The settings view, opened with a click (a press without a move clicks).
  # The button is off while the client starts: pressed again until the view opens.
  for _ in $(seq 8); do
    click 396 44
    wait_for 3 settings_shown && break
  done
  if settings_shown; then
    pass "a click on the settings button opens the settings view"
  else
    fail "a click on the settings button opens the settings view" "$(page_text)"
  fi
  sleep 0.5
  shot windows-settings
  compare_linux windows-settings SettingsCheckboxWritesTheSettingAndBackReturns-settings 0.10
  # Each click on the local toggle writes the other value.
  local settings_file=$roaming/Tallowen/config.toml first second
  first=$(local_line)
  click 107 416
  wait_for 10 local_line_is_not "$first"
  first=$(local_line)
  click 107 416
  wait_for 10 local_line_is_not "$first"
  second=$(local_line)
  check_eq "the local toggle writes config.toml, each click the other value" \
    "$(sort <<<"$first"$'\n'"$second" | tr '\n' ' ')" "enablelocal = false enablelocal = true "
  # The folder button opens the client's folder in the file manager.
  click_element 'button[class*=client]'
  local opened="" id
  for _ in $(seq 50); do
    for id in $(xdotool search --onlyvisible --name 'Tallowen' 2>/dev/null); do
      [ "$id" != "$window" ] && opened+="$(xdotool getwindowname "$id" | grep -vx 'Tallowen Launcher')"
    done
    [ -n "$opened" ] && break
    sleep 0.2
  done
  echo "     (the file manager's window: $opened)"
  check_has "the folder button opens the client folder in a window of its own" "$opened" "Tallowen"
  xdotool windowraise "$window"

  # The drag region moves the window with a press and a move: the first move is the page's
  # cue (its drag message), the system's move loop follows the pointer from there on.
  local x0 y0 x1 y1 drags
  drags=$(drag_messages)
  read -r x0 y0 < <(origin "$window")
  xdotool mousemove $((x0 + 20)) $((y0 + 600)) sleep 0.2 mousedown 1 sleep 0.2 mousemove $((x0 + 60)) $((y0 + 620))
  wait_for 10 more_drag_messages "$drags"
  sleep 0.5
  xdotool mousemove $((x0 + 100)) $((y0 + 640)) sleep 0.2 mousemove $((x0 + 140)) $((y0 + 660)) sleep 0.3 mouseup 1
  sleep 0.5
  read -r x1 y1 < <(origin "$window")
  check_eq "a press and move on the page moves the window with the pointer" "$((x1 - x0)),$((y1 - y0))" "80,40"

  # The exit button ends the process with code 0.
  click 32 32
  wait_launcher 20
  check_eq "the exit button: exit code" "$rc" 0
  cp "$journal" "$artifacts/page-journal.jsonl"
}

# ---- failures ---------------------------------------------------------------------------
failures_tests() {
  local x y
  # A renderer that ends: nothing is reloaded, the window stays in sight.
  start_launcher
  wait_for 60 journal_has '"navigation-completed"'
  window=$(window_id)
  wait_for 10 viewable "$window"
  standin_control '{"op":"crash-renderer"}' >/dev/null
  wait_for 10 journal_has '"process-failed"'
  check_has "a renderer's exit reaches the window as RENDER_PROCESS_EXITED" "$(grep '"process-failed"' "$journal")" \
    '"kind":1'
  sleep 1
  check_eq "a renderer's exit: no reload, no new navigation" \
    "$(sed -n '/"process-failed"/,$p' "$journal" | grep -c '"reload"\|"navigate"')" 0
  check_eq "a renderer's exit: the window stays visible" "$(viewable "$window" && echo yes)" yes
  # Closing the window (Alt+F4 on it) ends the run with code 0.
  read -r x y < <(origin "$window")
  xdotool mousemove $((x + 8)) $((y + 692)) click 1 sleep 0.3 key alt+F4
  wait_launcher 20
  check_eq "closing the window: exit code" "$rc" 0
  local detach
  detach=$(grep '"process-detach"' "$journal" | tail -n 1)
  check_eq "closing the window: no web view object left unreleased" "$(jq -c '.live' <<<"$detach")" "[]"
  check_lacks "no object released too often" "$(cat "$journal")" "released-too-often"

  # The browser process's exit: the "Error" box, then exit code -1.
  start_launcher
  wait_for 60 journal_has '"navigation-completed"'
  standin_control '{"op":"kill-browser"}' >/dev/null
  local box
  box=$(wine "$box_reader" Error 20 2>/dev/null | tr -d '\r')
  check_eq "the browser's exit: the Error box" "$box" \
    "Error|The WebView2 process crashed and the application needs to be restarted."
  wait_launcher 20
  check_eq "the browser's exit: exit code -1" "$rc" 255
}

case $group in
  page) page_tests ;;
  failures) failures_tests ;;
  *)
    echo "unknown group $group"
    exit 2
    ;;
esac
[ -n "${KEEP_WORK:-}" ] && echo "work folder: $work"
echo "$group: $failed failed"
[ "$failed" -lt 100 ] || failed=100
exit "$failed"
