#!/usr/bin/env bash
# Runs one libFuzzer harness of tests/fuzz for real.
# Usage: scripts/fuzz.sh                      lists the harnesses
#        scripts/fuzz.sh TARGET [SECONDS]     fuzzes TARGET (default 60 s)
#        scripts/fuzz.sh --keep TARGET [S]    ... and merges the inputs that
#                                             add coverage into its corpus
#        scripts/fuzz.sh --replay             runs every harness once over
#                                             its corpus, as the tests do
# The run starts from a scratch copy of tests/fuzz/corpus/TARGET, so the
# repository stays as it is unless --keep is given. It goes on past a
# finding (one process per job), saves every finding in the scratch folder,
# and ends with the executions per second and one line per distinct finding.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
if [ "${1:-}" = "--keep" ]; then keep=1; shift; fi

targets() { for f in tests/fuzz/*_fuzz.cpp; do f=${f##*/}; echo "${f%_fuzz.cpp}"; done; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

# Each harness once over each input of its corpus (and the empty input);
# a harness without a corpus still gets the empty input.
replay() {
  scripts/build.sh asan >/dev/null || { echo "the asan build failed; run scripts/build.sh asan to see why"; return 1; }
  local passed=0 failures=0 inputs=0 t dir log
  # A failing input is written to build/asan/replay-findings, not into the tree.
  mkdir -p build/asan/empty-corpus build/asan/replay-findings
  for t in $(targets); do
    dir=tests/fuzz/corpus/$t
    [ -d "$dir" ] || dir=build/asan/empty-corpus
    inputs=$((inputs + $(find "$dir" -type f | wc -l)))
    if log=$("build/asan/${t}_fuzz" -runs=0 -artifact_prefix=build/asan/replay-findings/ "$dir" 2>&1); then
      passed=$((passed + 1))
    else
      failures=$((failures + 1))
      echo "FAILED $t:"
      grep -E -A1 'invariant broken|runtime error|ERROR: |Test unit written' <<<"$log" | head -n 12 | sed 's/^/  /'
    fi
  done
  # Listed once: grep -q leaves early, and under pipefail the listing cut
  # short would count as a failure.
  local all; all=$(targets)
  for dir in tests/fuzz/corpus/*/; do
    t=$(basename "$dir")
    if ! grep -qx -- "$t" <<<"$all"; then
      failures=$((failures + 1))
      echo "FAILED: tests/fuzz/corpus/$t has no harness tests/fuzz/${t}_fuzz.cpp"
    fi
  done
  echo "replayed $inputs corpus inputs; $passed passed, $failures failed"
  [ "$failures" -eq 0 ]
}
if [ "${1:-}" = "--replay" ]; then replay; exit; fi

if [ $# -eq 0 ]; then
  echo "targets:"
  targets | sed 's/^/  /'
  exit 0
fi
target=$1
seconds=${2:-60}
if ! targets | grep -qx -- "$target"; then
  echo "unknown target: $target (run scripts/fuzz.sh for the list)" >&2
  exit 2
fi
[[ $seconds =~ ^[0-9]+$ ]] || { echo "seconds must be a whole number: $seconds" >&2; exit 2; }

# Its own build, optimized: the test command's unoptimized one (build/asan)
# would fuzz several times slower.
scripts/build.sh fuzz >/dev/null || { echo "the fuzz build failed; run scripts/build.sh fuzz to see why" >&2; exit 1; }
harness=$repo/build/fuzz/${target}_fuzz

scratch=$(mktemp -d "/tmp/helper-fuzz-$target.XXXXXX")
mkdir -p "$scratch/corpus" "$scratch/findings"
cp tests/fuzz/corpus/"$target"/* "$scratch/corpus/" 2>/dev/null

echo "== fuzzing $target for $seconds s in $scratch"
# Fork mode with ignore_crashes keeps going after a finding, so one known
# bug does not hide the next.
(cd "$scratch" && "$harness" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 \
  -max_total_time="$seconds" -artifact_prefix="$scratch/findings/" "$scratch/corpus") >"$scratch/log" 2>&1
grep -E '^#[0-9]+' "$scratch/log" | tail -n 3

# Executions per second from the last status line ("#N: ... time: Ts").
last=$(grep -E '^#[0-9]+:.* time: [0-9]+s' "$scratch/log" | tail -n 1)
runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
secs=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")
if [ -n "$last" ] && [ "${secs:-0}" -gt 0 ]; then
  echo "executions: $runs in $secs s, $((runs / secs)) per second"
else
  echo "executions: no status line; see $scratch/log"
fi
echo "corpus: $(ls "$scratch/corpus" | wc -l) inputs (started from $(ls tests/fuzz/corpus/"$target" | wc -l))"

# One line per distinct finding: the first report line of the replayed input.
shopt -s nullglob
findings=("$scratch"/findings/*)
if [ ${#findings[@]} -eq 0 ]; then
  echo "findings: none"
else
  echo "findings: ${#findings[@]} inputs in $scratch/findings"
  declare -A seen=()
  for f in "${findings[@]}"; do
    report=$("$harness" "$f" 2>&1)
    what=$(grep -m1 -E 'invariant broken|runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' <<<"$report" |
      sed -E 's/^[^ ]*(src|tests)\//\1\//; s/ +$//')
    # Findings are the same when they break the same thing at the same place,
    # whatever the values ("signed integer overflow: 1 + 2 ...").
    key=$(sed -E 's/(runtime error: [^:]*):.*/\1/; s/==[0-9]+==//' <<<"${what:-(does not reproduce alone)}")
    if [ -z "${seen[$key]:-}" ]; then
      seen[$key]=1
      echo "  $key"
      # The full message, or for an invariant the case named on the line after.
      [ "$key" = "$what" ] || echo "    $what" | cut -c1-300
      grep -A1 -m1 'invariant broken' <<<"$report" | sed -n '2s/^ */    /p' | cut -c1-300
      echo "    e.g. $f"
    fi
  done
fi

if [ $keep -eq 1 ]; then
  echo "== merging new coverage into tests/fuzz/corpus/$target"
  "$harness" -merge=1 "tests/fuzz/corpus/$target" "$scratch/corpus" 2>&1 | grep -E 'MERGE-OUTER: [0-9]+ new files'
fi
