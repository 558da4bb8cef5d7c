"""Event stream benchmark.

Latency: this process plays the plugin and renames a new heartbeat.json
into place (each with a new settings_generation, so each is a change); the
time from just before the rename to the moment each open /events stream
has the event, over --changes changes, with 1 and with 64 streams open
(the most the helper allows at once).

Each change follows the last one's events by 60 ms, so each is a single
change: a stream gets at most one event per 50 ms, and a change within that
spell waits for it.

Storm: a plugin that rewrites heartbeat.json --storm-rewrites times in
--storm-seconds (each a change) with 10 streams open; counted are the events
each stream gets, whether the last one carries the last change, and how
often the helper opens heartbeat.json in that time (seen through inotify's
open events on the IPC directory, so the helper needs no counter of its own;
Linux only, the count is left out elsewhere).

Flicker: a plugin whose language cannot rename over a file deletes its
heartbeat and renames the new one in 20 ms later, five times a second, for
--flicker-seconds, with one stream open; counted are the events beyond the
first and the helper's log lines about the plugin in that time. A gap that
short is no outage: both should be 0.

Idle cost: the helper's CPU over --seconds with a plugin heartbeat every
0.5 s, once with 10 streams open and once with 10 keep-alive clients
polling /status once a second.

The helper runs on CPU 0; this process (client and plugin) on CPU 1.

Usage: python3 bench/events.py [options] PATH_TO_HELPER
       python3 bench/events.py --wine build/win/helper.exe
Options: --changes N (200), --seconds S (60), --streams N,N (1,64),
         --storm-rewrites N (2000), --storm-seconds S (2), --only-storm,
         --flicker-seconds S (6), --only-flicker.
"""
import argparse
import ctypes
import json
import os
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from actions import REPO, Helper, cpu_seconds, ipc_dir_made_by, pin, wineserver_pid  # noqa: E402
from plugin_sim import Simulator  # noqa: E402


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def open_stream(port, give_up_after=30.0):
    """A stream past its first event. A 503 (the streams of an earlier run
    hold their places until the helper's next write to them fails) is tried
    again after its Retry-After second."""
    deadline = time.monotonic() + give_up_after
    while True:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        data = b""
        while b'"settings_generation"' not in data:  # the head and the first event
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError(f"stream ended before its first event: {data[:200]!r}")
            data += chunk
            if b"\r\n\r\n" in data and not data.startswith(b"HTTP/1.1 200"):
                break  # refused: no event follows
        if data.startswith(b"HTTP/1.1 200"):
            sock.setblocking(False)
            return sock
        sock.close()
        if not data.startswith(b"HTTP/1.1 503") or time.monotonic() > deadline:
            raise RuntimeError(f"no stream: {data[:200]!r}")
        time.sleep(1)


def latency(helper, ipc, streams, changes):
    sim = Simulator(ipc, create_dir=False)
    sim.write_heartbeat(ts_ms=int(time.time() * 1000) + 3_600_000, settings_generation=0)
    socks = [open_stream(helper.port) for _ in range(streams)]
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ, bytearray())
    samples = []
    slowest = []
    try:
        time.sleep(0.5)
        for s in socks:  # anything left over from the start
            try:
                s.recv(65536)
            except BlockingIOError:
                pass
        for i in range(1, changes + 1):
            mark = f'"settings_generation":{i}}}'.encode()
            body = json.dumps({"ts_ms": int(time.time() * 1000) + 3_600_000, "color_scheme": "dark",
                               "settings_generation": i}, separators=(",", ":")).encode()
            tmp = ipc / "heartbeat.json.bench"
            tmp.write_bytes(body)
            started = time.perf_counter()
            os.replace(tmp, ipc / "heartbeat.json")
            pending = set(socks)
            deadline = started + 10
            while pending and time.perf_counter() < deadline:
                for key, _ in sel.select(0.5):
                    buf = key.data
                    buf += key.fileobj.recv(65536)
                    if key.fileobj in pending and mark in buf:
                        samples.append((time.perf_counter() - started) * 1000)
                        pending.discard(key.fileobj)
                        buf.clear()
            if pending:
                raise RuntimeError(f"change {i}: {len(pending)} of {streams} streams had no event after 10 s")
            slowest.append(max(samples[-streams:]))
            time.sleep(0.06)
    finally:
        for s in socks:
            sel.unregister(s)
            s.close()
    print(f"  {streams:>3} stream(s), {changes} changes: rename to event p50 {pct(samples, 50):.2f} ms, "
          f"p99 {pct(samples, 99):.2f} ms, max {max(samples):.2f} ms; last stream per change "
          f"p50 {pct(slowest, 50):.2f} ms, p99 {pct(slowest, 99):.2f} ms", flush=True)


IN_OPEN = 0x00000020
IN_CLOEXEC = 0o2000000
INOTIFY_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then the name


class OpenCounter:
    """Counts opens of one file name in a directory, by anybody, through
    inotify; count is None where the system has no inotify."""

    def __init__(self, directory, name):
        self.count = None
        self._name = os.fsencode(name)
        self._stop = threading.Event()
        self._fd = -1
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(IN_CLOEXEC)
            if fd >= 0 and libc.inotify_add_watch(fd, os.fsencode(str(directory)), IN_OPEN) >= 0:
                self._fd = fd
                self.count = 0
            elif fd >= 0:
                os.close(fd)
        except (OSError, AttributeError):
            pass
        self._thread = threading.Thread(target=self._run, daemon=True)
        if self._fd >= 0:
            self._thread.start()

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self._fd, selectors.EVENT_READ)
        while not self._stop.is_set():
            if not sel.select(0.05):
                continue
            data = os.read(self._fd, 65536)
            at = 0
            while at + INOTIFY_EVENT.size <= len(data):
                _, _, _, length = INOTIFY_EVENT.unpack_from(data, at)
                name = data[at + INOTIFY_EVENT.size:at + INOTIFY_EVENT.size + length].rstrip(b"\0")
                at += INOTIFY_EVENT.size + length
                if name == self._name:
                    self.count += 1
        sel.close()

    def stop(self):
        if self._fd >= 0:
            time.sleep(0.1)  # the last opens reach the queue
            self._stop.set()
            self._thread.join()
            os.close(self._fd)
        return self.count


def storm(helper, ipc, streams, rewrites, seconds):
    far = int(time.time() * 1000) + 3_600_000
    sim = Simulator(ipc, create_dir=False)
    sim.write_heartbeat(ts_ms=far, settings_generation=0)
    socks = [open_stream(helper.port) for _ in range(streams)]
    received = {s: bytearray() for s in socks}
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)

    def drain(until):
        while True:
            left = until - time.monotonic()
            for key, _ in sel.select(max(0.0, left)):
                try:
                    received[key.fileobj] += key.fileobj.recv(65536)
                except BlockingIOError:
                    pass
            if left <= 0:
                return

    try:
        drain(time.monotonic() + 0.5)
        for buf in received.values():
            buf.clear()
        opens = OpenCounter(ipc, "heartbeat.json")
        tmp = ipc / "heartbeat.json.storm"
        started = time.monotonic()
        for i in range(1, rewrites + 1):
            tmp.write_bytes(json.dumps({"ts_ms": far, "color_scheme": "dark", "settings_generation": i},
                                       separators=(",", ":")).encode())
            os.replace(tmp, ipc / "heartbeat.json")
            due = started + seconds * i / rewrites
            if due > time.monotonic():
                drain(due)
        took = time.monotonic() - started
        drain(time.monotonic() + 0.5)  # the trailing events
        reads = opens.stop()
    finally:
        for s in socks:
            sel.unregister(s)
            s.close()
    counts = [bytes(buf).count(b"event: status") for buf in received.values()]
    last_ok = sum(1 for buf in received.values()
                  if bytes(buf).rstrip().endswith(f'"settings_generation":{rewrites}}}'.encode()))
    print(f"  storm: {rewrites} rewrites in {took:.2f} s, {streams} streams: events per stream "
          f"min {min(counts)}, max {max(counts)}; last change arrived on {last_ok} of {streams}; "
          f"heartbeat.json opened {'(not counted here)' if reads is None else reads} times", flush=True)


def flicker(helper, ipc, seconds, per_second=5, gap=0.020):
    sim = Simulator(ipc, create_dir=False)
    sim.write_heartbeat(color_scheme="dark", settings_generation=1)
    sock = open_stream(helper.port)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    received = bytearray()

    def drain(until):
        while True:
            left = until - time.monotonic()
            for key, _ in sel.select(max(0.0, left)):
                try:
                    received.extend(key.fileobj.recv(65536))
                except BlockingIOError:
                    pass
            if left <= 0:
                return

    heartbeat = ipc / "heartbeat.json"
    tmp = ipc / "heartbeat.json.new"
    try:
        drain(time.monotonic() + 0.5)
        received.clear()
        lines_before = len(helper.plugin_lines)
        started = time.monotonic()
        replaced = 0
        while time.monotonic() - started < seconds:
            tmp.write_bytes(json.dumps({"ts_ms": int(time.time() * 1000), "color_scheme": "dark",
                                        "settings_generation": 1}, separators=(",", ":")).encode())
            heartbeat.unlink()
            drain(time.monotonic() + gap)
            os.rename(tmp, heartbeat)
            replaced += 1
            drain(started + replaced / per_second)
        took = time.monotonic() - started
        drain(time.monotonic() + 0.5)  # a fault confirmed late still shows
        lines = helper.plugin_lines[lines_before:]
    finally:
        sel.unregister(sock)
        sock.close()
    events = bytes(received).count(b"event: status")
    print(f"  flicker: {replaced} delete-then-rename gaps of {gap * 1000:.0f} ms in {took:.2f} s, 1 stream: "
          f"{events} events beyond the first, {len(lines)} log lines about the plugin", flush=True)
    for line in lines[:4]:
        print(f"    {line}", flush=True)


def idle_cpu(helper, ipc, clients, seconds, wine, mode):
    sim = Simulator(ipc, create_dir=False)
    sim.start_heartbeat(0.5, color_scheme="dark", settings_generation=1)
    stop = threading.Event()
    socks = []
    threads = []
    try:
        if mode == "events":
            socks = [open_stream(helper.port) for _ in range(clients)]
        else:
            def poll():
                with socket.create_connection(("127.0.0.1", helper.port), timeout=30) as s:
                    req = f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{helper.port}\r\n\r\n".encode()
                    while not stop.is_set():
                        s.sendall(req)
                        data = b""
                        while b'"settings_generation"' not in data:
                            data += s.recv(65536)
                        stop.wait(1.0)
            threads = [threading.Thread(target=poll, daemon=True) for _ in range(clients)]
            for t in threads:
                t.start()
        time.sleep(2)
        server = wineserver_pid() if wine else None
        before = cpu_seconds(helper.pid)
        before_server = cpu_seconds(server) if server else 0
        time.sleep(seconds)
        used = cpu_seconds(helper.pid) - before
        line = (f"  {clients} {'streams open' if mode == 'events' else 'clients polling /status once a second'}: "
                f"helper {100 * used / seconds:.2f}% of one core ({used:.2f} s CPU over {seconds:g} s)")
        if server:
            line += f"; wineserver {100 * (cpu_seconds(server) - before_server) / seconds:.2f}%"
        print(line, flush=True)
    finally:
        stop.set()
        for t in threads:
            t.join(5)
        for s in socks:
            s.close()
        sim.stop()


def main():
    p = argparse.ArgumentParser(description="Rename-to-event latency of /events, and idle CPU against polling.")
    p.add_argument("helper", help="build/native/helper, or build/win/helper.exe with --wine")
    p.add_argument("--wine", action="store_true", help="run the helper under Wine")
    p.add_argument("--changes", type=int, default=200)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--storm-rewrites", type=int, default=2000)
    p.add_argument("--storm-seconds", type=float, default=2.0)
    p.add_argument("--only-storm", action="store_true", help="run the storm case alone")
    p.add_argument("--flicker-seconds", type=float, default=6.0)
    p.add_argument("--only-flicker", action="store_true", help="run the flicker case alone")
    p.add_argument("--streams", default="1,64",
                   help="stream counts for the latency runs (64 is the most the helper opens)")
    args = p.parse_args()
    if args.wine:
        subprocess.run(["bash", str(REPO / "scripts/wine-prefix.sh")], check=True)
    exe = str(Path(args.helper).resolve())
    with tempfile.TemporaryDirectory(prefix="helper-events.") as tmp:
        helper = Helper(exe, tmp, args.wine)
        try:
            ipc = ipc_dir_made_by(tmp)
            pin(1)
            print(f"  helper: {'wine ' if args.wine else ''}{args.helper}", flush=True)
            if not args.only_flicker:
                storm(helper, ipc, 10, args.storm_rewrites, args.storm_seconds)
            if not args.only_storm:
                flicker(helper, ipc, args.flicker_seconds)
            if args.only_storm or args.only_flicker:
                return
            for n in (int(x) for x in args.streams.split(",")):
                latency(helper, ipc, n, args.changes)
            # Streams left by the latency runs close at their next comment.
            time.sleep(16)
            idle_cpu(helper, ipc, 10, args.seconds, args.wine, "events")
            time.sleep(16)
            idle_cpu(helper, ipc, 10, args.seconds, args.wine, "polling")
            if any("watch unavailable" in line for line in helper.lines):
                print("  note: the helper reported its watch unavailable:",
                      [line for line in helper.lines if "watch unavailable" in line], flush=True)
        finally:
            helper.stop()


if __name__ == "__main__":
    main()
