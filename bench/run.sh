#!/usr/bin/env bash
# Benchmarks the helper beside nginx on 127.0.0.1 (wrk), and the action
# round trip with a fake plugin. Servers are pinned to CPU 0, wrk to CPU 1.
#
# Absolute figures drift by a third and more between runs on a shared
# machine, so both servers stay up for a whole section and every row is
# measured as interleaved cells: helper and nginx back to back, who goes
# first rotating, for PASSES passes. Only the ratios are worth quoting.
#
# Usage: bench/run.sh [small|status|gostatus|static|idle|actions]...
#   (default: all but gostatus, which needs Go: apt-get install golang-go)
# Environment: DURATION (5s) per cell, PASSES (3), WARMUP (1s, 0 to skip),
#   IDLE_CONNS (8) and IDLE_MS (10) for the idle section, STATIC_SIZES
#   ("1K 64K 1M 16M") and STATIC_CONNS ("1 16 64") for the static rows, HELPER (the
#   binary), BASELINE (a second helper binary measured in the same cells, to
#   compare two builds), RAW=FILE keeps the per-cell figures, VERBOSE=1
#   prints each cell.
# Needs: scripts/setup.sh, and build/native/helper (scripts/build.sh native).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
helper=${HELPER:-$repo/build/native/helper}
baseline=${BASELINE:-}
duration=${DURATION:-5s}
passes=${PASSES:-3}
warmup=${WARMUP:-1s}
idle_conns=${IDLE_CONNS:-8}
idle_ms=${IDLE_MS:-10}
static_sizes=${STATIC_SIZES:-1K 64K 1M 16M}
static_conns=${STATIC_CONNS:-1 16 64}
work=$(mktemp -d /tmp/helper-bench.XXXXXX)
chmod 755 "$work"   # nginx's worker runs as an unprivileged user
raw=$work/raw.tsv
: >"$raw"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${RAW:-}" ]; then cp "$raw" "$RAW"; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_one_helper() {  # start_one_helper BINARY NAME WEBROOT -> sets started_port, started_pid
  started_port=$(free_port)
  mkdir -p "$work/tmp-$2"
  TMPDIR="$work/tmp-$2" taskset -c 0 "$1" -port "$started_port" -web "$3" 2>"$work/$2.log" &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 100); do grep -q "listening on" "$work/$2.log" 2>/dev/null && return; sleep 0.05; done
  echo "$2 did not start" >&2; exit 1
}

# start_helper WEBROOT -> sets helper_port, helper_pid (and baseline_port,
# baseline_pid with BASELINE)
start_helper() {
  start_one_helper "$helper" helper "$1"
  helper_port=$started_port helper_pid=$started_pid
  if [ -n "$baseline" ]; then
    start_one_helper "$baseline" baseline "$1"
    baseline_port=$started_port baseline_pid=$started_pid
  fi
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

stop_servers() {
  local all=("$helper_pid" "$nginx_pid")
  [ -z "$baseline" ] || all+=("$baseline_pid")
  kill "${all[@]}"; wait "${all[@]}" 2>/dev/null || true
}

# cpu_ticks PID: user and system time of the process and its children that
# run now (nginx's worker), in clock ticks.
cpu_ticks() {
  local p total=0 fields
  for p in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    # The fields after the command name, which may hold spaces: utime and
    # stime are the 12th and 13th of them.
    fields=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    total=$((total + $(awk '{print $12 + $13}' <<<"$fields")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

check_ok() {  # both servers must answer 200 before they are measured
  for url in "$@"; do
    local code; code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
    [ "$code" = 200 ] || { echo "bench: $url answered $code" >&2; exit 1; }
  done
}

rss_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # rss_kib PID VmRSS|VmHWM

print_idle_rss() {  # resident memory after start-up, before any load
  sleep 0.2
  echo "  helper idle RSS: $(rss_kib "$helper_pid" VmRSS) KiB (after start-up, before load)"
  [ -z "$baseline" ] || echo "  baseline idle RSS: $(rss_kib "$baseline_pid" VmRSS) KiB"
}

print_peak_rss() {
  local worker; worker=$(ps -o rss= --ppid "$nginx_pid" | head -1 | tr -d ' ')
  echo "  helper peak RSS: $(rss_kib "$helper_pid" VmHWM) KiB; nginx worker RSS: ${worker:-?} KiB"
  [ -z "$baseline" ] || echo "  baseline peak RSS: $(rss_kib "$baseline_pid" VmHWM) KiB"
}

# wrk_cell URL CONNS SCRIPT -> "rps p50_us p99_us errors non2xx requests reader_ms"
# The long time-out keeps 16 MiB replies at 64 connections, which take
# seconds each, out of wrk's error count. reader_ms is wrk's own user and
# system CPU time: on loopback the sender's system calls run part of the
# reader's TCP work, so a server's CPU alone can shift cost to the reader
# (the user's browser) unseen.
wrk_cell() {
  local out line reader TIMEFORMAT='%3U %3S'
  reader=$( { time taskset -c 1 wrk -t1 -c "$2" -d "$duration" --timeout 60s -s "$3" "$1" >"$work/wrk.out" 2>&1; } 2>&1) || true
  out=$(<"$work/wrk.out")
  line=$(grep '^BENCH ' <<<"$out") || { echo "bench: wrk against $1 gave no figures:" >&2; echo "$out" >&2; exit 1; }
  awk -v reader="$reader" '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         split(reader, t, " ")
         printf "%.1f %d %d %d %d %d %d\n", v["requests"] * 1e6 / v["duration_us"], v["p50_us"], v["p99_us"], v["errors"], v["non2xx"], v["requests"], (t[1] + t[2]) * 1000 }' <<<"$line"
}

# interleave SECTION KIND SCRIPT ROW...   where ROW is "label|conns|helper_url|nginx_url"
# Passes form the outer loop, so each row's passes are spread over the
# section; inside a pass the servers of a row run back to back. With
# BASELINE the baseline helper answers on its own port, same paths.
interleave() {
  local section=$1 kind=$2 script=$3; shift 3
  local rows=("$@") row label conns hurl nurl
  if [ "$warmup" != 0 ]; then
    local seen=" "
    for row in "${rows[@]}"; do
      IFS='|' read -r label conns hurl nurl <<<"$row"
      local urls=("$hurl" "$nurl")
      [ -z "$baseline" ] || urls+=("$(baseline_url "$hurl")")
      for url in "${urls[@]}"; do
        [[ $seen == *" $url "* ]] && continue
        seen+="$url "
        taskset -c 1 wrk -t1 -c 16 -d "$warmup" "$url" >/dev/null 2>&1 || true
      done
    done
  fi
  for ((pass = 1; pass <= passes; pass++)); do
    [ -n "${VERBOSE:-}" ] || printf '  pass %d/%d ' "$pass" "$passes" >&2
    for i in "${!rows[@]}"; do
      IFS='|' read -r label conns hurl nurl <<<"${rows[$i]}"
      local order=(helper nginx)
      [ -z "$baseline" ] || order+=(baseline)
      # Who goes first rotates.
      local k; for ((k = 0; k < (pass + i) % ${#order[@]}; k++)); do order=("${order[@]:1}" "${order[0]}"); done
      for server in "${order[@]}"; do
        local url=$hurl pid=$helper_pid
        [ "$server" = nginx ] && url=$nurl pid=$nginx_pid
        [ "$server" = baseline ] && url=$(baseline_url "$hurl") pid=$baseline_pid
        local cell rps p50 p99 errors non2xx requests reader_ms before after cpu_ms
        before=$(cpu_ticks "$pid")
        cell=$(wrk_cell "$url" "$conns" "$script")
        after=$(cpu_ticks "$pid")
        cpu_ms=$(((after - before) * 1000 / ticks_per_second))
        read -r rps p50 p99 errors non2xx requests reader_ms <<<"$cell"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$section" "$label" "$conns" "$kind" \
          "$pass" "$server" "$rps" "$p50" "$p99" "$errors" "$non2xx" "$requests" "$cpu_ms" "$reader_ms" >>"$raw"
        if [ -n "${VERBOSE:-}" ]; then
          printf '  pass %d %-14s %3s conns %-8s %10s req/s p50 %6sus p99 %6sus cpu %6sms errors %s non-2xx %s\n' \
            "$pass" "$label" "$conns" "$server" "$rps" "$p50" "$p99" "$cpu_ms" "$errors" "$non2xx" >&2
        else
          printf '.' >&2
        fi
      done
    done
    [ -n "${VERBOSE:-}" ] || printf '\n' >&2
  done
  python3 "$repo/bench/summarize.py" section "$raw" "$section"
}

baseline_url() { echo "${1/:$helper_port\//:$baseline_port/}"; }

report=$repo/bench/wrk-report.lua

section_small() {
  echo "== small: 200 B and 1 KiB files"
  mkdir -p "$work/web"
  head -c 200 /dev/urandom | base64 -w0 | head -c 200 >"$work/web/small-200.html"
  head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/web/small-1k.html"
  start_helper "$work/web"; start_nginx "$work/web"
  print_idle_rss
  local h="http://127.0.0.1:$helper_port" n="http://127.0.0.1:$nginx_port" rows=() f c
  for f in 200B:small-200.html 1KiB:small-1k.html; do
    check_ok "$h/${f#*:}" "$n/${f#*:}"
    for c in 1 16 64; do rows+=("small ${f%%:*}|$c|$h/${f#*:}|$n/${f#*:}"); done
  done
  interleave small rps "$report" "${rows[@]}"
  print_peak_rss
  stop_servers
}

# start_plugins: a simulated plugin keeps each started helper's heartbeat
# fresh (the baseline's too) -> sets sims
start_plugins() {
  sims=()
  local who
  for who in helper ${baseline:+baseline}; do
    python3 "$repo/tools/plugin_sim.py" --ipc-dir "$work/tmp-$who/lr-marlowick" --mode silence >/dev/null 2>&1 &
    sims+=($!)
  done
  pids+=("${sims[@]}")
  sleep 1
}

section_status() {
  echo "== status: /status with a fresh heartbeat (nginx: a 200-byte JSON file)"
  mkdir -p "$work/web"; python3 -c 'print("{" + "\"k\":\"" + "x"*190 + "\"}", end="")' >"$work/web/status.json"
  start_helper "$work/web"; start_nginx "$work/web"
  local sims
  start_plugins
  local h="http://127.0.0.1:$helper_port/status" n="http://127.0.0.1:$nginx_port/status.json"
  check_ok "$h" "$n"
  interleave status rps "$report" "status|16|$h|$n" "status|64|$h|$n"
  kill "${sims[@]}"; wait "${sims[@]}" 2>/dev/null || true
  stop_servers
}

section_gostatus() {
  echo "== gostatus: /status beside the same handler in Go's net/http (bench/go-status; in the"
  echo "   table, the nginx columns of the 'status vs Go' rows are Go's)"
  command -v go >/dev/null || { echo "bench: gostatus needs Go (apt-get install golang-go)" >&2; exit 1; }
  (cd "$repo/bench/go-status" && GOCACHE="$work/go-cache" go build -o "$work/go-status" main.go)
  mkdir -p "$work/web"
  start_helper "$work/web"
  local sims
  start_plugins
  # The Go server stands in nginx's place: its pid and port; it reads the
  # helper's IPC directory.
  nginx_port=$(free_port)
  taskset -c 0 "$work/go-status" -port "$nginx_port" -ipc "$work/tmp-helper/lr-marlowick" 2>"$work/go.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  sleep 1
  local h="http://127.0.0.1:$helper_port/status" g="http://127.0.0.1:$nginx_port/status"
  check_ok "$h" "$g"
  interleave gostatus rps "$report" "status vs Go|1|$h|$g" "status vs Go|16|$h|$g" "status vs Go|64|$h|$g"
  kill "${sims[@]}"; wait "${sims[@]}" 2>/dev/null || true
  stop_servers
}

section_static() {
  echo "== static: files of $static_sizes at $static_conns connections"
  mkdir -p "$work/web"
  local size rows=() c
  for size in 1K 64K 1M 16M; do head -c "$size" /dev/urandom >"$work/web/file-$size.bin"; done
  start_helper "$work/web"; start_nginx "$work/web"
  print_idle_rss
  local h="http://127.0.0.1:$helper_port" n="http://127.0.0.1:$nginx_port"
  for size in $static_sizes; do
    check_ok "$h/file-$size.bin" "$n/file-$size.bin"
    for c in $static_conns; do rows+=("static $size|$c|$h/file-$size.bin|$n/file-$size.bin"); done
  done
  interleave static rps "$report" "${rows[@]}"
  print_peak_rss
  stop_servers
}

section_idle() {
  # Few keep-alive connections, each pausing between requests: what a browser
  # tab does. wrk times each request from its first write to the whole reply,
  # and the pause (wrk's delay()) is not counted; for 200 B that is the first
  # byte give or take a copy.
  echo "== idle: $idle_conns keep-alive connections, one 200 B request each every ${idle_ms} ms"
  mkdir -p "$work/web"
  head -c 200 /dev/urandom | base64 -w0 | head -c 200 >"$work/web/idle-200.html"
  { cat "$report"; echo "function delay() return $idle_ms end"; } >"$work/idle.lua"
  start_helper "$work/web"; start_nginx "$work/web"
  local h="http://127.0.0.1:$helper_port/idle-200.html" n="http://127.0.0.1:$nginx_port/idle-200.html"
  check_ok "$h" "$n"
  interleave idle lat "$work/idle.lua" "idle 200B|$idle_conns|$h|$n"
  stop_servers
}

section_actions() {
  echo "== actions: round trip through the IPC directory"
  if [[ $helper == *.exe ]]; then
    python3 "$repo/bench/actions.py" --wine "$helper"
  else
    python3 "$repo/bench/actions.py" "$helper"
  fi
}

sections=("$@")
((${#sections[@]})) || sections=(small status static idle actions)
for s in "${sections[@]}"; do
  declare -F "section_$s" >/dev/null || { echo "bench: no section $s (small, status, gostatus, static, idle, actions)" >&2; exit 2; }
done
echo "DURATION=$duration PASSES=$passes; servers on CPU 0, wrk on CPU 1; $(date -u +%FT%TZ)"
for s in "${sections[@]}"; do "section_$s"; done
if [ -s "$raw" ]; then
  echo
  echo "== summary (ratio: helper/nginx of median req/s, of p99 on idle rows; [min-max] of the per-pass ratios;"
  echo "   CPU-s/1k: the server's user+system CPU-seconds per 1000 replies, median over the passes;"
  echo "   +reader: helper/nginx of the server's and wrk's CPU together per reply)"
  python3 "$repo/bench/summarize.py" table "$raw"
fi
