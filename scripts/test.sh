#!/usr/bin/env bash
# Builds all three targets and the fuzz harnesses, and runs every test: unit
# tests natively, under ASan+UBSan and under Wine; each fuzz harness over its
# seed corpus; the black-box suite against helper and against helper.exe
# under Wine; the browser test. Ends with each runner's summary.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/build.sh native asan win fuzz || exit 1

export WINEDEBUG=-all
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/wine-prefix.sh
wine_tmp=$(mktemp -d /tmp/helper-wine-tmp.XXXXXX)
export HELPER_TEMP="Z:${wine_tmp//\//\\}"

summaries=()
failed=0
run() {  # run NAME COMMAND...; keeps the runner's last line as its summary
  local name=$1; shift
  echo "== $name"
  local log; log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local summary; summary=$(grep -E 'passed|failed' "$log" | tail -n 1)
  [ -n "$summary" ] || summary=$(grep -v '^\s*$' "$log" | tail -n 1)
  summaries+=("$name: $summary")
  rm -f "$log"
  if [ "$rc" -ne 0 ]; then failed=1; fi
}

run "unit (native)" ctest --test-dir build/native --output-on-failure
run "unit (asan+ubsan)" ctest --test-dir build/asan --output-on-failure
run "fuzz corpora (asan+ubsan)" scripts/fuzz.sh --replay

wine_units() {
  local rc=0 passed=0 failures=0
  for t in build/win/*_test.exe; do
    if (cd /tmp && wine "$repo/$t"); then passed=$((passed + 1)); else failures=$((failures + 1)); rc=1; fi
  done
  echo "$passed passed, $failures failed"
  return $rc
}
run "unit (wine)" wine_units

run "black-box (native)" env HELPER_KIND=native HELPER_CMD="$repo/build/native/helper" \
  /usr/bin/python3 -m pytest -q tests/blackbox
run "black-box (asan+ubsan)" env HELPER_KIND=native HELPER_CMD="$repo/build/asan/helper" \
  /usr/bin/python3 -m pytest -q tests/blackbox -m "not slow"
run "black-box (wine)" env HELPER_KIND=wine HELPER_CMD="wine $repo/build/win/helper.exe" \
  /usr/bin/python3 -m pytest -q tests/blackbox
run "package" scripts/check-package.sh build/win

if [ -x tests/browser/run.sh ]; then
  run "browser" tests/browser/run.sh "$repo/build/native/helper"
fi

echo
echo "== summary"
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
echo "total: $passed passed, $fails failed"
exit $failed
