#!/usr/bin/env bash
# Benchmarks the helper beside nginx on 127.0.0.1 (wrk), and the action
# round trip with a fake plugin. Servers are pinned to CPU 0, wrk to CPU 1.
# Usage: bench/run.sh [small|status|static|actions]...   (default: all)
# Needs: scripts/setup.sh, and build/native/helper (scripts/build.sh native).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
helper=${HELPER:-$repo/build/native/helper}
duration=${DURATION:-5s}
work=$(mktemp -d /tmp/helper-bench.XXXXXX)
chmod 755 "$work"   # nginx's worker runs as an unprivileged user
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_helper() {  # start_helper WEBROOT -> sets helper_port, helper_pid
  helper_port=$(free_port)
  mkdir -p "$work/tmp"
  TMPDIR="$work/tmp" taskset -c 0 "$helper" -port "$helper_port" -web "$1" 2>"$work/helper.log" &
  helper_pid=$!
  pids+=("$helper_pid")
  for _ in $(seq 100); do grep -q "listening on" "$work/helper.log" 2>/dev/null && return; sleep 0.05; done
  echo "helper did not start" >&2; exit 1
}

start_nginx() {  # start_nginx ROOT -> sets nginx_port, nginx_pid
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  types { application/json json; text/html html; }
  server { listen 127.0.0.1:$nginx_port; root $1; }
}
CONF
  taskset -c 0 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return; sleep 0.05; done
}

check_ok() {  # both servers must answer 200 before they are measured
  for url in "$@"; do
    local code; code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
    [ "$code" = 200 ] || { echo "bench: $url answered $code" >&2; exit 1; }
  done
}

rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# wrk_row LABEL URL CONNECTIONS -> "label conns req/s p50 p99 transfer/s"
wrk_row() {
  local out
  out=$(taskset -c 1 wrk -t1 -c "$3" -d "$duration" --latency "$2")
  local rps p50 p99 xfer
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  xfer=$(awk '/Transfer\/sec/ {print $2}' <<<"$out")
  printf '%-22s %4s conns %12s req/s  p50 %9s  p99 %9s  %10s/s\n' "$1" "$3" "$rps" "$p50" "$p99" "$xfer"
  echo "$rps" >"$work/last_rps"
}

compare() {  # compare NAME HELPER_URL NGINX_URL CONNS...
  local name=$1 hurl=$2 nurl=$3; shift 3
  check_ok "$hurl" "$nurl"
  for c in "$@"; do
    wrk_row "helper $name" "$hurl" "$c"; local h; h=$(cat "$work/last_rps")
    wrk_row "nginx  $name" "$nurl" "$c"; local n; n=$(cat "$work/last_rps")
    awk -v h="$h" -v n="$n" -v c="$c" 'BEGIN { printf "  ratio helper/nginx at %d conns: %.2f\n", c, h / n }'
  done
}

section_small() {
  echo "== small reply: 1 KiB file"
  mkdir -p "$work/web"; head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/web/small.html"
  start_helper "$work/web"; start_nginx "$work/web"
  compare "1KiB" "http://127.0.0.1:$helper_port/small.html" "http://127.0.0.1:$nginx_port/small.html" 1 16 64
  echo "  helper peak RSS: $(rss_kib "$helper_pid") KiB"
  kill "$helper_pid" "$nginx_pid"; wait "$helper_pid" "$nginx_pid" 2>/dev/null || true
}

section_status() {
  echo "== /status with a fresh heartbeat (nginx: a 200-byte JSON file)"
  mkdir -p "$work/web"; python3 -c 'print("{" + "\"k\":\"" + "x"*190 + "\"}", end="")' >"$work/web/status.json"
  start_helper "$work/web"; start_nginx "$work/web"
  python3 "$repo/tools/plugin_sim.py" --ipc-dir "$work/tmp/lr-marlowick" --mode silence >/dev/null 2>&1 &
  pids+=("$!")
  sleep 1
  compare "/status" "http://127.0.0.1:$helper_port/status" "http://127.0.0.1:$nginx_port/status.json" 16 64
  kill "$helper_pid" "$nginx_pid"; wait "$helper_pid" "$nginx_pid" 2>/dev/null || true
}

section_static() {
  echo "== static files"
  mkdir -p "$work/web"
  for size in 1K 64K 1M 16M; do head -c "$size" /dev/urandom >"$work/web/file-$size.bin"; done
  start_helper "$work/web"; start_nginx "$work/web"
  for size in 1K 64K 1M 16M; do
    compare "$size" "http://127.0.0.1:$helper_port/file-$size.bin" "http://127.0.0.1:$nginx_port/file-$size.bin" 1 16 64
  done
  echo "  helper peak RSS: $(rss_kib "$helper_pid") KiB; nginx master+worker: $(ps -o rss= --ppid "$nginx_pid" | head -1) KiB"
  kill "$helper_pid" "$nginx_pid"; wait "$helper_pid" "$nginx_pid" 2>/dev/null || true
}

section_actions() {
  echo "== action round trip"
  python3 "$repo/bench/actions.py" "$helper"
}

sections=("$@")
((${#sections[@]})) || sections=(small status static actions)
for s in "${sections[@]}"; do "section_$s"; done
