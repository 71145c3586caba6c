#!/usr/bin/env bash
# A program that crashes under wine leaves its stack in the crash log and ends at once,
# with its exception's code, as with_wine (scripts/lib/windows.sh) sets the prefix up:
#   crash_report_test.sh CRASHER
# Needs with_wine's environment (KESTRUNE_WINE_CRASH_LOG); skipped (77) without it. The
# report of this deliberate crash is moved out of the log, to wine-crash-report-test.log.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../winlauncher/checks.sh"
crasher=$1

if [ -z "${KESTRUNE_WINE_CRASH_LOG:-}" ]; then
  echo "skip: not run under with_wine (scripts/lib/windows.sh), which sets up the crash reports"
  exit 77
fi
log=$KESTRUNE_WINE_CRASH_LOG
work=$(mktemp -d /tmp/crash-report.XXXXXX)
trap 'rm -rf "$work"' EXIT
before=$(stat -c %s "$log" 2>/dev/null || echo 0)

# The limit only guards the test: a crash waiting for a dialog would reach it.
timeout 120 wine "$crasher" >"$work/stdout" 2>"$work/stderr" </dev/null
rc=$?
report=$(tail -c +"$((before + 1))" "$log" 2>/dev/null | tr -d '\r')
# This crash was made on purpose: its report goes beside the log, which then holds only
# the crashes nobody meant.
printf '%s\n' "$report" >"$(dirname "$log")/wine-crash-report-test.log"
truncate -s "$before" "$log" 2>/dev/null

check_eq "the program ran up to its crash" "$(tr -d '\r' <"$work/stdout")" "crashing now"
check_eq "it ends with its exception's code (0xC0000005, a page fault), not waiting" "$rc" 5
check_has "its standard error tells of the crash" "$(cat "$work/stderr")" \
  "Unhandled page fault on write access to 0000000000000000"
check_has "the log: a heading for the crash" "$report" "==== "
check_has "the log: the exception" "$report" "Unhandled exception: page fault on write access to 0x0000000000000000"
check_has "the log: the crashed thread's stack, in the program's own code" "$report" "in crasher (+0x"
check_has "the log: every thread's stack" "$report" "Backtracing for thread"
check_has "the log: the loaded modules with their addresses" "$(grep -E '^PE[[:space:]]' <<<"$report")" "crasher"
echo "crash report: $failed failed"
exit "$((failed < 100 ? failed : 100))"
