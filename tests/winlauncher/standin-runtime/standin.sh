# The stand-in WebView2 runtime under wine, for the window tests, the bench and
# scripts/run --windows (source this file; WINEPREFIX set, a wine server up):
#   standin_install DLL      registers the runtime as an installed one does (the version
#                            under Clients, the folder under ClientState, per machine, the
#                            32-bit view) and puts the library in that folder
#   standin_remove           undoes it
#   standin_broker PORT LOG [--hold-first-load-ms N]
#                            starts the broker (Chromium's side) with a fresh token;
#                            exports KESTRUNE_STANDIN_PORT/TOKEN for the library
#   standin_broker_stop
#   standin_control JSON     one control of the broker; its answer on standard output
standin_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
standin_version=121.0.2277.86
standin_guid='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
standin_folder_win="C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\$standin_version"
standin_broker_pid=

standin_folder() { echo "$WINEPREFIX/drive_c/Program Files (x86)/Microsoft/EdgeWebView/Application/$standin_version"; }

standin_install() {
  local library=$1 folder
  folder=$(standin_folder)
  mkdir -p "$folder/EBWebView/x64"
  cp "$library" "$folder/EBWebView/x64/EmbeddedBrowserWebView.dll"
  wine reg add "HKLM\\Software\\Microsoft\\EdgeUpdate\\Clients\\$standin_guid" /reg:32 /v pv /t REG_SZ \
    /d "$standin_version" /f >/dev/null 2>&1 </dev/null &&
    wine reg add "HKLM\\Software\\Microsoft\\EdgeUpdate\\ClientState\\$standin_guid" /reg:32 /v EBWebView /t REG_SZ \
      /d "$standin_folder_win" /f >/dev/null 2>&1 </dev/null
}

standin_remove() {
  local key
  for key in Clients ClientState; do
    wine reg delete "HKLM\\Software\\Microsoft\\EdgeUpdate\\$key\\$standin_guid" /reg:32 /f >/dev/null 2>&1 </dev/null
  done
  rm -rf "$WINEPREFIX/drive_c/Program Files (x86)/Microsoft/EdgeWebView"
}

standin_broker() {
  local port=$1 log=$2
  shift 2
  export KESTRUNE_STANDIN_PORT=$port
  KESTRUNE_STANDIN_TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export KESTRUNE_STANDIN_TOKEN
  node "$standin_here/broker.mjs" serve "$port" "$KESTRUNE_STANDIN_TOKEN" "$@" 2>"$log" &
  standin_broker_pid=$!
  local tries
  for tries in $(seq 100); do
    grep -q 'broker listening' "$log" 2>/dev/null && return 0
    kill -0 "$standin_broker_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the broker did not start on port $port:"
  cat "$log"
  return 1
}

standin_broker_stop() {
  if [ -n "$standin_broker_pid" ]; then
    kill "$standin_broker_pid" 2>/dev/null && wait "$standin_broker_pid" 2>/dev/null
  fi
  standin_broker_pid=
}

standin_control() { node "$standin_here/broker.mjs" control "$KESTRUNE_STANDIN_PORT" "$KESTRUNE_STANDIN_TOKEN" "$1"; }
