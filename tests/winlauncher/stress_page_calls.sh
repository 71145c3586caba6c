#!/usr/bin/env bash
# The page's calls under stress, run by hand (not part of scripts/test): the real launcher
# (winlauncher_demo.exe) in its window under wine with the stand-in runtime, one client
# install per run against the demo server, while the page calls the download counters
# from several loops at once (each loop: TotalFiles, TotalBytes, DownloadedBytes,
# DownloadedFiles, DownloadPercent, one after the other, as the page's own poll does)
# until the install has ended and the run's share of calls is made. Everything runs on
# two cores (taskset), which two busy loops keep loaded. Counted: crashes (the launcher
# ended by itself, or wine's debugger reported one), hangs (no page, no end of the
# install or of the calls within the limit, no exit when asked) and calls without an
# answer (none within 15 s on the page's side; a call the launcher saw and never
# answered, or answered twice, in the stand-in's journal).
#
#   tests/winlauncher/stress_page_calls.sh [--runs N] [--calls N] [--loops N] [--cores LIST]
#                                          [--build DIR] [--broker-port PORT] [--out DIR]
#
# Defaults: 50 runs, 100000 calls in all (at least that many), 4 loops, cores 0,1, the
# Windows tree build-windows-launcher (its demo server, demo port and broker port come
# from its cache), results in artifacts/stress (one line per run in runs.txt, the
# figures in summary.txt, each run's launcher output, crash reports in wine-crashes.log).
# The demo port is compiled into the tree's launcher, so the stress and that tree's own
# Windows tests do not run at once (another tree has other ports). Uses
# KESTRUNE_WINEPREFIX as the tests do, and holds its lock for the whole stress. About
# 25 s a run on two loaded cores here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

runs=50 calls=100000 loops=4 cores=0,1 build=$root/build-windows-launcher broker_port= out=$root/artifacts/stress
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2 ;;
    --calls) calls=$2 ;;
    --loops) loops=$2 ;;
    --cores) cores=$2 ;;
    --build) build=$(cd "$2" && pwd) ;;
    --broker-port) broker_port=$2 ;;
    --out) out=$2 ;;
    *)
      sed -n '2,/^set -uo/p' "$0" | sed '$d'
      exit 2
      ;;
  esac
  shift 2
done

# Everything below, wine's server and Chromium included, inherits the two cores.
if [ -z "${STRESS_PINNED:-}" ]; then
  STRESS_PINNED=1 exec taskset -c "$cores" "$0" --runs "$runs" --calls "$calls" --loops "$loops" --cores "$cores" \
    --build "$build" --broker-port "$broker_port" --out "$out"
fi

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
server=$(cache_value LAUNCHER_DEMO_SERVER)
port=$(cache_value LAUNCHER_WINDOWS_DEMO_PORT)
[ -n "$broker_port" ] || broker_port=$(cache_value LAUNCHER_WINDOWS_BROKER_PORT)
launcher=$build/tests/winlauncher/winlauncher_demo.exe
client=$build/tests/winlauncher/Kestrune.exe
runtime=$build/tests/winlauncher/standin-runtime/EmbeddedBrowserWebView.dll
for file in "$server" "$launcher" "$client" "$runtime"; do
  [ -f "$file" ] || { echo "missing $file: build the Windows tree (scripts/test-windows --build)"; exit 1; }
done
per_run=$(((calls + runs - 1) / runs))

source "$root/scripts/lib/windows.sh"
source "$here/checks.sh"
source "$here/standin-runtime/standin.sh"
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/run-* "$out/runs.txt" "$out/summary.txt" "$out/wine-crashes.log"
export KESTRUNE_WINE_CRASH_LOG=$out/wine-crashes.log

# The page's loops. A call still unanswered after 15 s counts as unanswered (and, should
# its answer come later, as late too).
page_loops() {
  cat <<EOF
(() => {
  const s = window.__stress = { issued: 0, answered: 0, failed: 0, unanswered: 0, late: 0, loops: 0, installed: false };
  const names = ["TotalFiles", "TotalBytes", "DownloadedBytes", "DownloadedFiles", "DownloadPercent"];
  const ready = () => (s.installed = s.installed || document.body.innerText.includes("Cliente atualizado"));
  const one = (name) => new Promise((resolve) => {
    let open = true;
    const timer = setTimeout(() => { open = false; s.unanswered++; resolve(); }, 15000);
    window.backend.App[name]().then(() => s.answered++, () => s.failed++).finally(() => {
      if (!open) { s.late++; return; }
      open = false;
      clearTimeout(timer);
      resolve();
    });
  });
  for (let loop = 0; loop < $loops; loop++) {
    (async () => {
      while (s.issued < $per_run || !ready()) {
        for (const name of names) {
          s.issued++;
          await one(name);
        }
      }
      s.loops++;
    })();
  }
  return "started";
})()
EOF
}

crash_reports() {
  local count
  count=$(grep -c '^==== ' "$KESTRUNE_WINE_CRASH_LOG" 2>/dev/null)
  echo "${count:-0}"
}

work= server_pid= app_pid= load=()
finish() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  standin_broker_stop
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ ${#load[@]} -gt 0 ] && kill "${load[@]}" 2>/dev/null
  load=() app_pid= server_pid=
  standin_remove
  stop_xvfb
  [ -n "$work" ] && rm -rf "$work"
  work=
}

stress() {
  work=$(mktemp -d /tmp/stress-calls.XXXXXX)
  trap finish EXIT
  start_xvfb "$work"
  standin_install "$runtime" || { echo "cannot register the stand-in runtime"; return 1; }
  local app=$work/app
  mkdir -p "$app" "$work/server"
  cp "$launcher" "$app/Tallowen.exe"
  "$server" --port "$port" --client-exe "$client" --launcher "$app/Tallowen.exe" --launcher-name Tallowen.exe \
    --work "$work/server" --data-kib 8192 --rate-kib 1024 --players 17 >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && break; sleep 0.2; done
  local busy
  for busy in 1 2; do
    (while :; do :; done) &
    load+=($!)
  done

  local journal=$work/journal.jsonl
  export KESTRUNE_STANDIN_JOURNAL
  KESTRUNE_STANDIN_JOURNAL=$(winpath "$journal")
  page_eval() { standin_control "{\"op\":\"eval\",\"expression\":$(jq -Rn --arg e "$1" '$e')}" | jq -r '.value'; }
  local started_all=$SECONDS run
  local total_calls=0 total_unanswered=0 total_failed=0 total_late=0 total_lost=0 total_twice=0 crashes=0 hangs=0
  for run in $(seq "$runs"); do
    local roaming=$work/run/Roaming local=$work/run/Local started=$SECONDS crash=0 hang=0 note="" state="{}"
    rm -rf "$work/run"
    mkdir -p "$roaming" "$local"
    : >"$journal"
    local crashes_before
    crashes_before=$(crash_reports)
    standin_broker "$broker_port" "$work/broker.log" || return 1
    wine cmd /c "set APPDATA=$(winpath "$roaming")&& set LOCALAPPDATA=$(winpath "$local")&& $(winpath "$app/Tallowen.exe")" \
      >"$out/run-$run.stdout" 2>"$out/run-$run.stderr" </dev/null &
    app_pid=$!
    local limit=$((started + 240))
    until grep -q '"navigation-completed"' "$journal" 2>/dev/null; do
      if ! kill -0 "$app_pid" 2>/dev/null; then crash=1 note="ended before its page"; break; fi
      if [ $SECONDS -ge $((started + 90)) ]; then hang=1 note="no page"; break; fi
      sleep 0.2
    done
    if [ $crash = 0 ] && [ $hang = 0 ]; then
      sleep 1  # the transport's key
      [ "$(page_eval "$(page_loops)")" = started ] || { hang=1 note="the loops did not start"; }
    fi
    while [ $crash = 0 ] && [ $hang = 0 ]; do
      sleep 1
      if ! kill -0 "$app_pid" 2>/dev/null; then crash=1 note="ended by itself"; break; fi
      state=$(page_eval 'JSON.stringify(window.__stress)' 2>/dev/null)
      [ "$(jq -r '.loops' <<<"$state" 2>/dev/null)" = "$loops" ] && break
      if [ $SECONDS -ge $limit ]; then hang=1 note="the calls or the install did not end"; fi
    done
    # The calls the window was given up to here must all be answered; a moment more for
    # the page's own calls that were on their way.
    local asked
    asked=$(wc -l <"$journal")
    sleep 1
    if [ $crash = 0 ]; then
      page_eval 'window.backend.App.Exit(); "asked"' >/dev/null 2>&1
      local ended=0
      for _ in $(seq 100); do
        kill -0 "$app_pid" 2>/dev/null || { ended=1; break; }
        sleep 0.2
      done
      if [ $ended = 1 ]; then
        wait "$app_pid"
        local rc=$?
        [ $rc = 0 ] || [ $hang = 1 ] || { crash=1 note="exit code $rc after Exit"; }
      else
        [ $hang = 1 ] || { hang=1 note="no exit when asked"; }
        kill "$app_pid" 2>/dev/null
      fi
    fi
    app_pid=
    standin_broker_stop
    [ "$(crash_reports)" -gt "$crashes_before" ] && crash=1 note+=" (a crash report)"
    # What the window saw: every call it was given, and the answers it posted, by id.
    local lost twice
    read -r lost twice < <({
      head -n "$asked" "$journal" | jq -r 'select(.event == "web-message") | .json | fromjson | fromjson? |
        select(type == "object" and .kind == "call") | "call \(.id)"'
      jq -r 'select(.event == "post-string") | .message | fromjson? | select(type == "object" and has("id")) |
        "answer \(.id)"' "$journal"
    } 2>/dev/null |
      awk '$1 == "call" { n[$2]++ } $1 == "answer" && ($2 in n) { n[$2]-- }
        END { for (i in n) { if (n[i] > 0) lost += n[i]; if (n[i] < 0) twice -= n[i] } print lost + 0, twice + 0 }')
    local issued unanswered failed late
    issued=$(jq -r '.issued // 0' <<<"$state" 2>/dev/null || echo 0)
    unanswered=$(jq -r '.unanswered // 0' <<<"$state" 2>/dev/null || echo 0)
    failed=$(jq -r '.failed // 0' <<<"$state" 2>/dev/null || echo 0)
    late=$(jq -r '.late // 0' <<<"$state" 2>/dev/null || echo 0)
    total_calls=$((total_calls + issued)) total_unanswered=$((total_unanswered + unanswered))
    total_failed=$((total_failed + failed)) total_late=$((total_late + late))
    total_lost=$((total_lost + lost)) total_twice=$((total_twice + twice))
    crashes=$((crashes + crash)) hangs=$((hangs + hang))
    printf 'run %d: %d calls, %d unanswered, %d failed, %d late; window: %d lost, %d answered twice; crash %d, hang %d, %d s %s\n' \
      "$run" "$issued" "$unanswered" "$failed" "$late" "$lost" "$twice" "$crash" "$hang" $((SECONDS - started)) "$note" |
      tee -a "$out/runs.txt"
    [ $crash = 1 ] || [ $hang = 1 ] && cp "$journal" "$out/run-$run.journal.jsonl"
  done
  {
    echo "launcher: $launcher"
    echo "$runs runs, $loops loops, cores $cores (and two busy loops on them), $((SECONDS - started_all)) s"
    echo "calls: $total_calls; unanswered $total_unanswered, failed $total_failed, late $total_late"
    echo "the window's side: $total_lost calls never answered, $total_twice answered twice"
    echo "crashes: $crashes of $runs runs; hangs: $hangs"
  } | tee "$out/summary.txt"
  finish
  trap - EXIT
}

with_wine stress
