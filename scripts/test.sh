#!/usr/bin/env bash
# Builds all three targets (the fuzz harnesses come with the sanitizer
# build), and runs every test: unit tests natively, under ASan+UBSan and
# under Wine; each fuzz harness over its seed corpus; the black-box suite
# against helper, the ASan+UBSan helper and helper.exe under Wine; the
# browser tests. Ends with each stage's summary and time, and one total line.
#
# The builds run one after the other (each takes every core); the tests of a
# build run in the background as soon as it is built, while the next one
# compiles, since most of their time is spent waiting on the helper. A
# stage's output is printed whole when it ends. A build that fails has none
# of its tests run, not even the late ones (its binaries would be stale).
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
started=$SECONDS

export WINEDEBUG=-all
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d /tmp/helper-test.XXXXXX)
mkdir -p "$work/stages" "$work/wine-tmp"
export HELPER_TEMP="Z:${work//\//\\}\\wine-tmp"

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# run NAME COMMAND...: one stage. Keeps the runner's last count line as its
# summary. A build and its tests form a lane (LANE); the summary lists the
# lanes in order, each lane's stages in the order they ran.
LANE=0
declare -i stage_no=0
run() {
  local name=$1; shift
  stage_no+=1
  local key; key=$(printf '%s.%02d' "$LANE" "$stage_no")
  local log=$work/stages/$key.log begun=$SECONDS
  "$@" >"$log" 2>&1
  local rc=$?
  local secs=$((SECONDS - begun))
  local summary; summary=$(grep -E 'passed|failed' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    if [ "$rc" -eq 0 ]; then summary=done; else summary=$(grep -v '^\s*$' "$log" | tail -n 1); fi
  fi
  # A failure the runner did not count (a build, a crash) still counts once.
  if [ "$rc" -ne 0 ] && ! [[ $summary =~ (^|[^0-9])[1-9][0-9]*\ (tests\ )?failed ]]; then
    summary="$summary; 1 failed (exit status $rc)"
  fi
  echo "$name: $summary ($(duration "$secs"))" >"$work/stages/$key.summary"
  echo "$rc" >"$work/stages/$key.rc"
  {
    flock 9
    echo "== $name ($(duration "$secs"))"
    cat "$log"
  } 9>"$work/output.lock"
  return "$rc"
}

# skip NAME REASON: a stage left out; what caused it counts where it failed.
skip() {
  stage_no+=1
  local key; key=$(printf '%s.%02d' "$LANE" "$stage_no")
  echo "$1: skipped, $2" >"$work/stages/$key.summary"
  echo 0 >"$work/stages/$key.rc"
}

# build LANE KIND [TARGET]: a stage; its tests are started only if it
# succeeds. With TARGET, only that target is built; without, the whole build,
# and only then do the late stages use its binaries (an older build may be
# there).
declare -A built=()
build() {
  LANE=$1
  if [ -n "${3:-}" ]; then
    run "build $2 $3" scripts/build.sh --target "$3" "$2"
  else
    run "build $2" scripts/build.sh "$2" && built[$2]=1
  fi
}

blackbox() {  # blackbox KIND COMMAND [PYTEST ARGS...]
  local kind=$1 cmd=$2; shift 2
  env HELPER_KIND="$kind" HELPER_CMD="$cmd" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    -n 2 --dist loadfile --basetemp="$work/pytest-$kind-$LANE" tests/blackbox "$@"
}

wine_units() {  # each Windows unit test executable, two at a time
  local exes=(build/win/*_test.exe) t name rc=0 passed=0 failures=0 half i
  mkdir -p "$work/wine-units"
  for half in 0 1; do
    (
      for ((i = half; i < ${#exes[@]}; i += 2)); do
        name=$(basename "${exes[i]}")
        (cd /tmp && wine "$repo/${exes[i]}") >"$work/wine-units/$name.log" 2>&1
        echo $? >"$work/wine-units/$name.rc"
      done
    ) &
  done
  wait
  for t in "${exes[@]}"; do
    name=$(basename "$t")
    echo "-- $name"
    cat "$work/wine-units/$name.log"
    if [ "$(cat "$work/wine-units/$name.rc")" = 0 ]; then passed=$((passed + 1)); else failures=$((failures + 1)); rc=1; fi
  done
  echo "$passed passed, $failures failed"
  return $rc
}

# descendants PID: every process below PID, parents before their children.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# On Ctrl-C the stages running in the background would go on (they ignore
# the terminal's interrupt) and the scratch directory would stay.
lanes=()
wine_prefix=
interrupted() {
  trap - INT TERM
  local pids=() p
  # Every process is listed before any is ended: an ended parent's children
  # would be lost to init.
  for p in "${lanes[@]}" $wine_prefix $browser_install; do pids+=("$p" $(descendants "$p")); done
  ((${#pids[@]})) && kill -TERM "${pids[@]}" 2>/dev/null
  rm -rf "$work"
  echo "interrupted: background stages ended, scratch directory removed" >&2
  exit 130
}
trap interrupted INT TERM

# The browser test's npm packages are fetched while the builds run (its
# stage installs whatever this left undone).
tests/browser/run.sh --install >"$work/browser-install.log" 2>&1 &
browser_install=$!

# The Wine prefix is made ready while the first build runs. Windows comes
# first: its tests take longest, Wine starts each helper in seconds.
scripts/wine-prefix.sh >"$work/wine-prefix.log" 2>&1 &
wine_prefix=$!
wine_prefix_ready() {
  local rc=0
  wait "$wine_prefix" || rc=$?
  wine_prefix=
  cat "$work/wine-prefix.log"
  return "$rc"
}

build 1 win
# Without the prefix the Wine suites would fail for its reason alone.
wine_ok=0
run "wine prefix" wine_prefix_ready && [ -n "${built[win]:-}" ] && wine_ok=1
if [ -n "${built[win]:-}" ]; then
  (
    if ((wine_ok)); then
      run "unit (wine)" wine_units
      run "black-box (wine)" blackbox wine "wine $repo/build/win/helper.exe" -m "not timing"
    else
      skip "unit (wine)" "the Wine prefix failed"
      skip "black-box (wine)" "the Wine prefix failed"
    fi
    # After the Wine suite: packaging brings build/win up to date first.
    run "package" scripts/check-package.sh build/win
  ) &
  lanes+=($!)
fi

build 2 native && {
  (
    run "unit (native)" ctest --test-dir build/native -j 2 --output-on-failure
    # The one-minute action time-out runs on the Windows build only.
    run "black-box (native)" blackbox native "$repo/build/native/helper" -m "not slow and not timing"
  ) &
  lanes+=($!)
}

# The browsers run the native helper beside the last build: left until
# after it, they were the test command's last minute and a half on their own.
LANE=4
wait "$browser_install"
browser_install=
if [ -n "${built[native]:-}" ]; then
  (run "browser" tests/browser/run.sh "$repo/build/native/helper") &
  lanes+=($!)
else
  skip "browser" "build native failed"
fi

# The last build's tests would otherwise run alone at the end: its helper
# is built first, then its unit tests, then the fuzz harnesses, and each
# part's tests run while the next part compiles.
build 3 asan helper && {
  (run "black-box (asan+ubsan)" blackbox native "$repo/build/asan/helper" -m "not slow and not timing") &
  lanes+=($!)
  stage_no+=1  # the number the stage above took in its subshell
}
build 3 asan unit_tests && {
  (run "unit (asan+ubsan)" ctest --test-dir build/asan -j 2 --output-on-failure) &
  lanes+=($!)
  stage_no+=1
}
build 3 asan && {
  (run "fuzz corpora (asan+ubsan)" scripts/fuzz.sh --replay) &
  lanes+=($!)
}

for lane in "${lanes[@]}"; do wait "$lane"; done

# Tests that bound a latency run last, on a machine no build or suite loads.
LANE=5
if [ -z "${built[native]:-}" ]; then
  skip "timing (native)" "build native failed"
else
  run "timing (native)" blackbox native "$repo/build/native/helper" -m timing
fi
if [ -n "${built[asan]:-}" ]; then
  run "timing (asan+ubsan)" blackbox native "$repo/build/asan/helper" -m timing
else
  skip "timing (asan+ubsan)" "build asan failed"
fi
if ((wine_ok)); then
  run "timing (wine)" blackbox wine "wine $repo/build/win/helper.exe" -m timing
else
  skip "timing (wine)" "build win or the Wine prefix failed"
fi

echo
echo "== summary"
summaries=()
failed=0
for f in $(ls "$work"/stages/*.summary | sort -V); do
  summaries+=("$(cat "$f")")
  [ "$(cat "${f%.summary}.rc")" = 0 ] || failed=1
done
printf '%s\n' "${summaries[@]}"
# One closing line over all runners (ctest counts its test executables).
passed=0; fails=0
for line in "${summaries[@]}"; do
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    fails=$((fails + BASH_REMATCH[1])); passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    continue
  fi
  [[ $line =~ ([0-9]+)\ passed ]] && passed=$((passed + BASH_REMATCH[1]))
  [[ $line =~ ([0-9]+)\ failed ]] && fails=$((fails + BASH_REMATCH[1]))
done
echo "total: $passed passed, $fails failed ($(duration $((SECONDS - started))))"
rm -rf "$work"
exit $failed
