"""Peers that stop: what a client, a tab or the reader of standard error
that stops costs everyone else.

Each case starts a fresh helper (and, with --baseline, the baseline's helper
right after it, so that both meet the same machine state) and prints one
line per helper:

- unread-stderr: standard error on a pipe nobody reads; 3000 thumbnail
  requests, one action (answered by a plugin thread) and /status, each given
  1 s: how many were answered, the slowest, and whether /status answered.
- unread-socket: a socket client that sends small frames (each earns an
  error message) for --seconds without reading: the helper's memory growth
  and whether the client's own sends were held back.
- busy-cap: the connection cap lowered to 10 through the descriptor limit,
  10 sockets each with an action the plugin holds: how long a new /status
  takes to get an answer (5 s at most) and which.
- focus-race: two sockets, 1000 focus requests each, at once: replies that
  were not 204.

The helper runs on CPU 0 (on every core for focus-race), this script
wherever the system puts it.

Usage: python3 bench/peers.py [--baseline OLD_HELPER] [--seconds S]
       [--cases a,b] HELPER
"""
import argparse
import concurrent.futures
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/blackbox"))
sys.path.insert(0, str(REPO / "tools"))
from ws_client import WebSocket  # noqa: E402  the black-box tests' client
from plugin_sim import Simulator, write_atomic  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Helper:
    def __init__(self, binary, tmp, read_stderr=True, descriptors=None, pinned=True):
        self.tmp = Path(tmp)
        self.web = self.tmp / "web"
        self.web.mkdir(exist_ok=True)
        (self.web / "index.html").write_text("<!doctype html>")
        self.ipc_dir = self.tmp / "lr-marlowick"
        self.port = free_port()
        env = dict(os.environ, TMPDIR=str(self.tmp))

        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
            if pinned:
                os.sched_setaffinity(0, {0})

        self.proc = subprocess.Popen([binary, "-port", str(self.port), "-web", str(self.web)], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=limit)
        self.lines = []
        if read_stderr:
            threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the helper did not start")

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace"))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def get(port, path, timeout):
    """(status or None, seconds) for one request on a fresh connection."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            while True:  # the whole reply
                chunk = s.recv(65536)
                if not chunk:
                    break
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
    except OSError:
        status = None
    return status, time.monotonic() - started


def unread_stderr(binary, args):
    with tempfile.TemporaryDirectory() as tmp:
        h = Helper(binary, tmp, read_stderr=False)
        plugin = Simulator(h.ipc_dir, create_dir=False)
        try:
            plugin.write_thumbnails(1)
            name = next((h.ipc_dir / "thumbs").iterdir()).name
            plugin.answer_requests("echo")
            answered, slowest, unanswered_in_a_row = 0, 0.0, 0
            for _ in range(3000):
                status, took = get(h.port, f"/thumbs/{name}", 1)
                slowest = max(slowest, took)
                answered += status == 200
                unanswered_in_a_row = 0 if status == 200 else unanswered_in_a_row + 1
                if unanswered_in_a_row == 5:
                    break  # it has stopped serving: each further one would wait its second
            action, took_action = get(h.port, "/action?type=export", 1)
            status, took_status = get(h.port, "/status", 1)
            return (f"thumbnails answered {answered}/3000 (slowest {slowest * 1000:.0f} ms), "
                    f"action {action} in {took_action * 1000:.0f} ms, /status {status} in {took_status * 1000:.0f} ms")
        finally:
            plugin.stop()
            h.stop()


def unread_socket(binary, args):
    with tempfile.TemporaryDirectory() as tmp:
        h = Helper(binary, tmp)
        try:
            ws = WebSocket(h.port)
            ws.recv_type("status")
            before = h.rss_kib()
            chunk = ws.masked_frame(b"not json") * 256
            ws.sock.settimeout(0.2)
            sent, held_back_at = 0, None
            deadline = time.monotonic() + args.seconds
            started = time.monotonic()
            while time.monotonic() < deadline:
                try:
                    ws.sock.sendall(chunk)
                    sent += 256
                except socket.timeout:
                    if held_back_at is None:
                        held_back_at = time.monotonic() - started
                    time.sleep(0.05)
            grown = (h.rss_kib() - before) / 1024
            held = f"held back after {held_back_at:.2f} s" if held_back_at is not None else "never held back"
            return f"{sent} frames sent in {args.seconds} s, {held}, memory +{grown:.1f} MB"
        finally:
            h.stop()


def busy_cap(binary, args):
    with tempfile.TemporaryDirectory() as tmp:
        h = Helper(binary, tmp, descriptors=84)  # 64 held back: room for 10
        plugin = Simulator(h.ipc_dir, create_dir=False)
        try:
            plugin.answer_requests("silence")
            sockets = []
            for i in range(10):
                ws = WebSocket(h.port)
                ws.recv_type("status")
                ws.send_json({"type": "action", "id": f"a{i}", "query": "type=export"})
                sockets.append(ws)
            requests = plugin.wait_for_requests(10)
            timings = []
            for _ in range(5):
                status, took = get(h.port, "/status", 5)
                timings.append(f"{status} in {took * 1000:.0f} ms")
            for request in requests:
                write_atomic(h.ipc_dir / f"resp-{request.id}.json", b'{"ok":true}')
            return "new /status at a cap of busy sockets: " + ", ".join(timings)
        finally:
            plugin.stop()
            h.stop()


def focus_race(binary, args):
    with tempfile.TemporaryDirectory() as tmp:
        # On every core: a helper pinned to one runs one event loop, and its
        # placements could not meet.
        h = Helper(binary, tmp, pinned=False)
        try:
            sockets = [WebSocket(h.port), WebSocket(h.port)]
            for ws in sockets:
                ws.recv_type("status")

            def hammer(ws):
                for i in range(1000):
                    ws.send_json({"type": "focus", "id": f"f{i}"})
                return [ws.recv_type("reply")["status"] for _ in range(1000)]

            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                statuses = [s for one in pool.map(hammer, sockets) for s in one]
            failed = sum(s != 204 for s in statuses)
            return f"{failed} of 2000 focus replies were not 204"
        finally:
            h.stop()


CASES = {"unread-stderr": unread_stderr, "unread-socket": unread_socket, "busy-cap": busy_cap,
         "focus-race": focus_race}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("helper")
    parser.add_argument("--baseline")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    binaries = [("helper", args.helper)] + ([("baseline", args.baseline)] if args.baseline else [])
    for case in args.cases.split(","):
        for label, binary in binaries:
            print(f"{case:14} {label:9} {CASES[case](binary, args)}", flush=True)


if __name__ == "__main__":
    main()
