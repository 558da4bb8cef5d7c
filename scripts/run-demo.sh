#!/usr/bin/env bash
# Runs the helper with the demo web UI and the plugin simulator, so the page
# can be tried in a browser without the desktop application.
#
# Usage: scripts/run-demo.sh [simulator options]
#   e.g. scripts/run-demo.sh --color-scheme dark --mode delay --delay 1
#   PORT=9500 scripts/run-demo.sh
# Both processes share a private temporary directory, so the IPC directory
# of a real plugin on this machine is left alone. Ctrl-C stops both.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${PORT:-9417}
cd "$root"

die() { echo "run-demo: $*" >&2; exit 1; }
command -v python3 >/dev/null || die "python3 not found (run scripts/setup.sh)"
[ -f webui/dist/index.html ] || die "webui/dist/index.html missing (build it: cd webui && npm ci && npm run build)"

# Build the native helper when it is missing or out of date (the same
# build directory as scripts/build.sh native); ninja does nothing when it is current.
if [ ! -f build/native/build.ninja ]; then
  cmake -S . -B build/native -G Ninja || die "cmake configure failed"
fi
cmake --build build/native --target helper || die "building the helper failed"

demo_tmp=$(mktemp -d /tmp/helper-demo.XXXXXX)
ipc=$demo_tmp/lr-marlowick
helper_pid=""
sim_pid=""

stop_all() {
  trap - EXIT INT TERM
  echo
  echo "stopping..."
  # Only the two processes this script started, by process id.
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$helper_pid" ] && wait "$helper_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$demo_tmp"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

mkdir -p "$ipc"
python3 tools/plugin_sim.py --ipc-dir "$ipc" "$@" &
sim_pid=$!

TMPDIR="$demo_tmp" build/native/helper -port "$port" -web webui/dist -version demo &
helper_pid=$!

for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$helper_pid" 2>/dev/null || die "the helper exited (is port $port taken? try PORT=9500)"
  sleep 0.1
done

echo
echo "  web UI:        http://127.0.0.1:$port/"
echo "  IPC directory: $ipc"
echo "  Ctrl-C stops the helper and the simulator."
echo

# Return when either process ends; the trap stops the other one.
wait -n "$helper_pid" "$sim_pid" || true
