#!/usr/bin/env bash
# An X server for the window tests: Xvfb on a free display, started and stopped around a
# suite. WebKitGTK needs nothing else under it (no environment variables, no window
# manager, no D-Bus).
#
#   source scripts/lib/xvfb.sh; xvfb_start && { ...; xvfb_stop; }
#   scripts/lib/xvfb.sh COMMAND [ARG...]     runs COMMAND with DISPLAY set
#
# -noreset: without it the server resets whenever its last client leaves, and the next
# window that connects in that moment is refused.

xvfb_pid=
xvfb_dir=

xvfb_start() {
  command -v Xvfb >/dev/null || { echo "xvfb: Xvfb is not installed (scripts/setup installs it)" >&2; return 1; }
  xvfb_dir=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$xvfb_dir/display" 2>"$xvfb_dir/log" &
  xvfb_pid=$!
  local tries=0
  until [ -s "$xvfb_dir/display" ]; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null || [ $tries -ge 100 ]; then
      echo "xvfb: Xvfb did not start:" >&2
      cat "$xvfb_dir/log" >&2
      xvfb_stop
      return 1
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
  export DISPLAY=":$(head -n1 "$xvfb_dir/display")"
  echo "xvfb: display $DISPLAY (pid $xvfb_pid)"
}

xvfb_stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  [ -n "$xvfb_dir" ] && rm -rf "$xvfb_dir"
  xvfb_pid=
  xvfb_dir=
  unset DISPLAY
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  [ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
  xvfb_start || exit 1
  "$@"
  status=$?
  xvfb_stop
  exit $status
fi
