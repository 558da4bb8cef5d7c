#!/usr/bin/env bash
# Headless browser tests of the web UI: starts the plugin simulator and the
# helper in a private temporary directory, runs every *.test.mjs here with
# node's test runner against Debian's chromium (one file at a time), and
# stops everything again. Tests that stop and start a helper run their own
# (processes.mjs).
#
# Usage: [BROWSER_TESTS="a.test.mjs ..."] tests/browser/run.sh [path/to/helper]
#        tests/browser/run.sh --install   only install the npm packages
#   BROWSER_TESTS="ui.test.mjs tabs.test.mjs" runs only those files.
#   The helper defaults to $HELPER, else build/native/helper, else build/helper.
# A helper path ending in .exe runs under wine.
# Leaves a screenshot and both logs in tests/browser/artifacts/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
default_helper=$root/build/native/helper
[ -f "$default_helper" ] || default_helper=$root/build/helper
helper=${1:-${HELPER:-$default_helper}}
chromium=${CHROMIUM:-/usr/bin/chromium}
webroot=$root/webui/dist
artifacts=$here/artifacts

die() { echo "browser test: $*" >&2; exit 1; }

# npm ci only when the lock file changed since the last install: the hash of
# the lock it installed is kept in node_modules. The demo UI's own packages
# bring the Vite dev server that one test runs.
install() {  # install DIR
  local stamp=$1/node_modules/.package-lock.sha256 lock_hash
  lock_hash=$(sha256sum "$1/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_hash" ]; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci in $1 failed (Vite 8 needs Node.js 20.19 or later; npm 10 cannot install it, npm 11 can)"
    echo "$lock_hash" >"$stamp"
  fi
}
command -v node >/dev/null || die "node not found"
install "$here"
install "$root/webui"
[ "${1:-}" = --install ] && exit 0

[ -f "$helper" ] || die "helper binary $helper not found (build it: cmake --build build --target helper)"
helper=$(realpath "$helper")
[ -x "$chromium" ] || die "$chromium not found (install it: apt-get install chromium)"
[ -f "$webroot/index.html" ] || die "$webroot/index.html not found (build the web UI: cd webui && npm ci && npm run build)"

work=$(mktemp -d /tmp/helper-browser.XXXXXX)
ipc=$work/lr-marlowick
helper_pid=""
sim_pid=""

cleanup() {
  local rc=$?
  # End only what this script started, by process id.
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$helper_pid" ] && wait "$helper_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null || true
  mkdir -p "$artifacts"
  cp "$work/helper.log" "$work/sim.log" "$artifacts/" 2>/dev/null || true
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

mkdir -p "$ipc"
python3 "$root/tools/plugin_sim.py" --ipc-dir "$ipc" --color-scheme dark --prefetch-state ready \
  --settings-generation 7 --thumbnails 3 >"$work/sim.log" 2>&1 &
sim_pid=$!

if [[ "$helper" == *.exe ]]; then
  # The helper finds the IPC directory below TEMP; under wine the Z: drive
  # maps the Unix root, so both sides meet in $work. Wine takes TEMP from
  # its prefix, which scripts/wine-prefix.sh points at %HELPER_TEMP%.
  winwork="Z:${work//\//\\}"
  WINEDEBUG=-all HELPER_TEMP="$winwork" TMP="$winwork" TEMP="$winwork" \
    wine "$helper" -port "$port" -web "Z:${webroot//\//\\}" -version browser-test 2>"$work/helper.log" &
else
  TMPDIR="$work" "$helper" -port "$port" -web "$webroot" -version browser-test 2>"$work/helper.log" &
fi
helper_pid=$!

# Wait for the listening socket; give up if the helper exits first.
for _ in $(seq 1 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$helper_pid" 2>/dev/null || { cat "$work/helper.log" >&2; die "helper exited before it listened"; }
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || die "helper not listening on 127.0.0.1:$port after 30 s"
# The readiness file is written right after the socket opens; its absence
# means the helper chose another IPC directory than the simulator.
for _ in $(seq 1 50); do
  [ -s "$ipc/helper-ready.json" ] && break
  sleep 0.1
done
[ -s "$ipc/helper-ready.json" ] || { cat "$work/helper.log" >&2
  die "no $ipc/helper-ready.json: the helper uses another IPC directory (under wine, run scripts/wine-prefix.sh first)"; }

cd "$here"
set +e
HELPER_URL="http://127.0.0.1:$port" IPC_DIR="$ipc" HELPER_LOG="$work/helper.log" SIM_LOG="$work/sim.log" SIM_PID="$sim_pid" \
  HELPER_BIN="$helper" WEB_ROOT="$webroot" REPO_ROOT="$root" ARTIFACTS="$artifacts" CHROMIUM="$chromium" \
  node --test --test-concurrency=1 --test-reporter=tap ${BROWSER_TESTS:-./*.test.mjs} | tee "$work/tap.log"
rc=${PIPESTATUS[0]}
set -e
passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$work/tap.log")
# A test cut short by a failed hook is cancelled, and counts as failed.
failed=$(($(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$work/tap.log") + $(sed -n 's/^# cancelled \([0-9]*\)$/\1/p' "$work/tap.log")))
echo "browser: ${passed:-0} passed, ${failed:-0} failed"
if [ "$rc" -eq 0 ] && [ -z "$passed" ]; then rc=1; fi
exit "$rc"
