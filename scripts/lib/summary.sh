# Counting of test results across suites for scripts/test. Each suite adds its passed
# and failed counts; `summary` prints the total and sets the exit code.

passed=0
failed=0
last_stage_ok=1
mkdir -p "${root}/artifacts"

# stage NAME COMMAND...: a step that is not itself a test; a failure counts as one.
stage() {
  local name=$1
  shift
  echo "==> $name: $* [at $(elapsed)]"
  if "$@"; then
    last_stage_ok=1
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
    last_stage_ok=0
  fi
}

# Time since the script started, on every stage's first line: shows where CI's time goes.
elapsed() { printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60)); }

stage_ok() { [ "$last_stage_ok" -eq 1 ]; }

add_counts() {  # add_counts PASSED FAILED
  passed=$((passed + $1))
  failed=$((failed + $2))
}

# run_ctest NAME BUILD_DIR [ctest args...]: counts from ctest's JUnit report.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local report="$root/artifacts/ctest-${name// /-}.xml"
  echo "==> $name [at $(elapsed)]"
  (cd "$dir" && ctest --output-on-failure --output-junit "$report" "$@")
  if [ -f "$report" ]; then
    local head tests fails errors skipped
    head=$(tr '\n\t' '  ' <"$report" | grep -o '<testsuite [^>]*' | head -1)
    tests=$(grep -o ' tests="[0-9]*"' <<<"$head" | grep -o '[0-9]*')
    fails=$(grep -o ' failures="[0-9]*"' <<<"$head" | grep -o '[0-9]*')
    errors=$(grep -o ' errors="[0-9]*"' <<<"$head" | grep -o '[0-9]*' || true)
    skipped=$(grep -o ' skipped="[0-9]*"' <<<"$head" | grep -o '[0-9]*' || true)
    local bad=$(( ${fails:-0} + ${errors:-0} ))
    add_counts $(( ${tests:-0} - bad - ${skipped:-0} )) "$bad"
  else
    add_counts 0 1
  fi
}

# run_tap NAME COMMAND...: counts from a TAP stream (node --test --test-reporter=tap).
# node's runner ends the stream with "# pass N", "# fail N" and "# cancelled N" lines; a
# cancelled test (timed out, or cut short by its file's crash) counts as failed, and so
# does a runner that exits non-zero without reporting a failure. Output of the tests
# themselves comes through escaped ("# \# pass 3") and cannot pass for a count.
run_tap() {
  local name=$1
  shift
  local log="$root/artifacts/${name// /-}.tap"
  echo "==> $name [at $(elapsed)]"
  "$@" | tee "$log"
  local status=${PIPESTATUS[0]}
  local ok notok cancelled
  ok=$(tap_count pass "$log")
  notok=$(tap_count fail "$log")
  cancelled=$(tap_count cancelled "$log")
  notok=$((notok + cancelled))
  if [ "$status" -ne 0 ] && [ "$notok" -eq 0 ]; then notok=1; fi
  if [ "$ok" -eq 0 ] && [ "$notok" -eq 0 ]; then notok=1; fi
  add_counts "$ok" "$notok"
}

tap_count() {  # tap_count KEY FILE: N from the last "# KEY N" line, else 0
  local n
  n=$(grep -E "^# $1 [0-9]+\$" "$2" | tail -1 | grep -oE '[0-9]+')
  echo "${n:-0}"
}

summary() {
  echo
  echo "(all stages took $(elapsed))"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
