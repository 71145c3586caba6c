# What the Windows launcher's test scripts share: the checks they print ("ok" or "FAIL"
# with what was seen; $failed counts the failures), the Windows form of a Linux path, and
# an Xvfb of the script's own with wine's services started on it.
#   source "$here/checks.sh"; start_xvfb "$work"; ...; stop_xvfb
# Needs WINEPREFIX (and a running wineserver) as scripts/lib/windows.sh sets them up.

failed=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  shift
  local line
  for line in "$@"; do echo "       $line"; done
  failed=$((failed + 1))
}
# check_eq NAME ACTUAL EXPECTED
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

# Wine's services bind to the display they start with: start them again on this one,
# and again without it when done.
restart_wine() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  wineserver -p >/dev/null 2>&1 </dev/null
  wineboot --init >/dev/null 2>&1 </dev/null
}

xvfb_pid=
# start_xvfb WORK: an X server of the script's own (its display number in WORK/display),
# DISPLAY set to it, wine's services on it.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$1/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$1/display")"
  restart_wine
}
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    (unset DISPLAY && restart_wine)
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  fi
}
