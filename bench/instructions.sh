#!/usr/bin/env bash
# Instructions per reply, counted by callgrind: steady where wall-clock
# figures drift with the machine's load, and exact from one build to the
# next. Only the program's own instructions count (not the kernel's).
# /status is counted with a simulated plugin writing its heartbeat.
# Usage: bench/instructions.sh [BINARY...]   (default: build/native/helper)
# Environment: REQUESTS per URL (1000).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
binaries=("$@")
((${#binaries[@]})) || binaries=("$repo/build/native/helper")
requests=${REQUESTS:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/web"
head -c 200 /dev/urandom | base64 -w0 | head -c 200 >"$work/web/small-200.html"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/web/small-1k.html"
for size in 64K 1M; do head -c "$size" /dev/urandom >"$work/web/file-$size.bin"; done

# Sends n keep-alive requests for one path on one connection, reading each reply whole.
cat >"$work/hit.py" <<'PY'
import socket, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
s = socket.create_connection(("127.0.0.1", port))
for _ in range(count):
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(1 << 20)
PY

printf '%-40s %-18s %s\n' binary url instructions/reply
for bin in "${binaries[@]}"; do
  for path in /small-200.html /small-1k.html /file-64K.bin /file-1M.bin /status; do
    port=$((20000 + RANDOM % 20000))
    run="$work/run-$port"
    mkdir -p "$run"
    # The warm-up requests are not counted: callgrind's counters are zeroed
    # after them and dumped after the counted ones.
    TMPDIR=$run valgrind --tool=callgrind --vgdb-prefix="$run/vgdb" --callgrind-out-file="$run/cg.out" \
      "$bin" -port "$port" -web "$work/web" 2>"$run/log" &
    pid=$!
    for _ in $(seq 150); do grep -q listening "$run/log" 2>/dev/null && break; sleep 0.2; done
    sim=
    if [ "$path" = /status ]; then
      # A live plugin, so that /status reads and decodes a heartbeat as it
      # does on the desktop. Its writes also wake the status watcher a few
      # times during the count: a small share of it.
      python3 "$repo/tools/plugin_sim.py" --ipc-dir "$run/lr-marlowick" --mode silence >/dev/null 2>&1 &
      sim=$!
      for _ in $(seq 50); do [ -e "$run/lr-marlowick/heartbeat.json" ] && break; sleep 0.1; done
    fi
    python3 "$work/hit.py" "$port" "$path" 100
    callgrind_control --vgdb-prefix="$run/vgdb" -z "$pid" >/dev/null 2>&1
    python3 "$work/hit.py" "$port" "$path" "$requests"
    callgrind_control --vgdb-prefix="$run/vgdb" -d "$pid" >/dev/null 2>&1
    kill "$pid"; wait "$pid" 2>/dev/null || true
    [ -z "$sim" ] || { kill "$sim"; wait "$sim" 2>/dev/null || true; }
    total=$(grep -hE '^(summary|totals):' "$run"/cg.out.* | head -1 | awk '{print $2}')
    printf '%-40s %-18s %d\n' "$bin" "$path" $((total / requests))
  done
done
