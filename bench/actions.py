"""Action round-trip benchmark.

A fake plugin in its own process answers each request file as soon as it
appears: it writes resp-<id>.json.tmp and renames it into place. It is woken
by inotify (through ctypes) where the system has it, else it polls the
directory every 0.5 ms; the output says which. Measured: 500 sequential
actions and 500 from 50 concurrent clients (client time from the request's
first byte to the end of the reply, the helper's server_roundtrip_ms, and the
plugin's own pickup delay); 500 sequential actions over one UI socket
(/socket); then the helper's CPU share and memory while 256 actions (the
helper's bound) wait with no answer, first as 256 /action requests, then,
in a fresh helper, as 256 actions over 10 sockets.

The helper runs on CPU 0; this client and the plugin on CPU 1.

Usage: python3 bench/actions.py [options] PATH_TO_HELPER
       python3 bench/actions.py --wine build/win/helper.exe
Options: --poll (force polling), --count N (500), --width N (50),
         --waiting N (256), --sockets N (10), --seconds S (10).
"""
import argparse
import asyncio
import ctypes
import json
import os
import re
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/blackbox"))
from ws_client import WebSocket  # noqa: E402  the black-box tests' client
ANSWER = b'{"ok":true}'
REQUEST = re.compile(r"^req-(.+)\.json$")
POLL_SECONDS = 0.0005

# ---- the fake plugin (runs as its own process: python bench/actions.py --plugin DIR LOG)

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_CLOEXEC = 0o2000000
EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then the name


def open_inotify(directory):
    """An inotify descriptor watching directory, or None where there is none."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        init, add = libc.inotify_init1, libc.inotify_add_watch
    except (OSError, AttributeError):
        return None
    fd = init(IN_CLOEXEC)
    if fd < 0:
        return None
    # The helper renames each request into place; a plugin writing in place
    # would show as a close after writing.
    if add(fd, os.fsencode(str(directory)), IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
        os.close(fd)
        return None
    return fd


def inotify_names(fd):
    data = os.read(fd, 65536)
    at = 0
    while at + EVENT.size <= len(data):
        _, _, _, length = EVENT.unpack_from(data, at)
        name = data[at + EVENT.size:at + EVENT.size + length].rstrip(b"\0")
        at += EVENT.size + length
        yield os.fsdecode(name)


def plugin(directory, log_path, force_poll):
    ipc = Path(directory)
    seen = set()
    # Its figures go to a file, not a pipe, so the client is not woken per answer.
    log = open(log_path, "w", buffering=1)

    def answer(name):
        m = REQUEST.match(name)
        if not m or m.group(1) in seen:
            return
        picked = time.time()
        started = time.perf_counter()
        rid = m.group(1)
        seen.add(rid)
        tmp = ipc / f"resp-{rid}.json.tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, ANSWER)
        finally:
            os.close(fd)
        os.replace(tmp, ipc / f"resp-{rid}.json")
        wrote_us = (time.perf_counter() - started) * 1e6
        # Bookkeeping after the answer is in place, so it costs the round trip nothing.
        try:
            sent_ms = json.loads((ipc / name).read_bytes())["sent_at_ms"]
            pickup = f"{picked * 1000 - sent_ms:.3f}"
        except (OSError, ValueError, KeyError, TypeError):
            pickup = "-"  # the helper already took the answer and removed the request
        log.write(f"{pickup} {wrote_us:.0f}\n")

    fd = None if force_poll else open_inotify(ipc)
    mode = ("inotify via ctypes (IN_MOVED_TO, IN_CLOSE_WRITE)" if fd is not None
            else f"polling every {POLL_SECONDS * 1000:g} ms")
    sys.stdout.write(f"ready {mode}\n")
    sys.stdout.flush()
    if fd is not None:
        for entry in os.scandir(ipc):  # whatever arrived before the watch was set up
            answer(entry.name)
        while True:
            for name in inotify_names(fd):  # blocks until something is renamed in
                answer(name)
    while True:
        for entry in os.scandir(ipc):
            answer(entry.name)
        time.sleep(POLL_SECONDS)


# ---- the benchmark


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pin(cpu):
    if hasattr(os, "sched_setaffinity") and os.cpu_count() and os.cpu_count() > cpu:
        os.sched_setaffinity(0, {cpu})


class Helper:
    """The helper (native or under Wine) on CPU 0 with a scratch TMPDIR."""

    def __init__(self, exe, tmp, wine):
        self.port = free_port()
        env = dict(os.environ, TMPDIR=tmp)
        web = tmp
        cmd = [exe]
        if wine:
            # Wine's TEMP and TMP expand HELPER_TEMP (scripts/wine-prefix.sh),
            # so the IPC directory lands in tmp on the Unix side too.
            web = "Z:" + tmp.replace("/", "\\")
            env.update(HELPER_TEMP=web, TMP=web, TEMP=web, WINEDEBUG="-all")
            cmd = ["wine", exe]
        self.proc = subprocess.Popen(["taskset", "-c", "0", *cmd, "-port", str(self.port), "-web", web],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.plugin_lines = []  # every line about the plugin, uncapped: the flicker case counts them
        self.listening = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()
        if not self.listening.wait(60 if wine else 10):
            self.stop()
            raise RuntimeError(f"helper {exe} did not start listening; it wrote: {self.lines[-5:]}")
        self.pid = self._find_pid(exe) if wine else self.proc.pid

    def _drain(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip()
            if len(self.lines) < 50:
                self.lines.append(line)
            if "[helper] plugin " in line:
                self.plugin_lines.append(line)
            if "listening on" in line:
                self.listening.set()

    def _find_pid(self, exe):
        """The process that runs helper.exe under Wine (the loader may re-exec itself)."""
        name = os.path.basename(exe).lower().encode()
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            try:
                cmdline = Path(f"/proc/{entry.name}/cmdline").read_bytes().lower()
                env = Path(f"/proc/{entry.name}/environ").read_bytes()
            except OSError:
                continue
            if name in cmdline and b"HELPER_TEMP=Z:" in env and str(self.port).encode() in cmdline:
                return int(entry.name)
        return self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()


async def one_action(port, n):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    started = time.perf_counter()
    writer.write(f"GET /action?type=bench&n={n} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    data = await reader.read()
    elapsed = (time.perf_counter() - started) * 1000
    writer.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        return None
    return elapsed, json.loads(body)["server_roundtrip_ms"]


async def sequential(port, total):
    return [await one_action(port, n) for n in range(total)]


async def concurrent(port, total, width):
    sem = asyncio.Semaphore(width)

    async def run(n):
        async with sem:
            return await one_action(port, n)

    return await asyncio.gather(*(run(n) for n in range(total)))


def open_socket(port):
    ws = WebSocket(port)
    ws.recv_type("hello")
    ws.recv_type("status")
    return ws


def socket_sequential(port, total):
    """One socket, one action at a time: the client time from the send to the reply."""
    ws = open_socket(port)
    results = []
    for n in range(total):
        started = time.perf_counter()
        ws.send_text(f'{{"type":"action","id":"{n}","query":"type=bench&n={n}"}}')
        reply = ws.recv_type("reply")
        elapsed = (time.perf_counter() - started) * 1000
        results.append((elapsed, reply["server_roundtrip_ms"]) if reply["status"] == 200 else None)
    ws.close()
    return results


def ipc_dir_made_by(helper_tmp):
    """The helper's IPC directory below its temporary directory, once the
    helper has made it (it gives up waiting after five seconds)."""
    ipc = Path(helper_tmp) / "lr-marlowick"
    for _ in range(100):
        if ipc.is_dir():
            break
        time.sleep(0.05)
    return ipc


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


class PluginProcess:
    """The fake plugin as a child process; it logs one line per answer."""

    def __init__(self, ipc, log, force_poll):
        cmd = [sys.executable, str(Path(__file__).resolve()), "--plugin", str(ipc), str(log)]
        self.proc = subprocess.Popen(["taskset", "-c", "1", *cmd] + (["--poll"] if force_poll else []),
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split(" ", 1)
        if first[0] != "ready":
            raise RuntimeError(f"the fake plugin did not start on {ipc}")
        self.mode = first[1].strip()
        self.log = open(log)

    def take(self):
        """The answers logged since the last call: (pickup ms or None, write us)."""
        time.sleep(0.05)  # the last lines of a phase
        taken = []
        for line in self.log.readlines():
            pickup, wrote = line.split()
            taken.append((None if pickup == "-" else float(pickup), float(wrote)))
        return taken

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def report(name, results, answers):
    ok = [r for r in results if r is not None]
    line = f"  {name}: "
    if ok:
        client = [c for c, _ in ok]
        server = [s for _, s in ok]
        line += (f"client p50 {pct(client, 50):.1f} ms p99 {pct(client, 99):.1f} ms; "
                 f"server_roundtrip_ms p50 {pct(server, 50)} p99 {pct(server, 99)}")
    pickups = [p for p, _ in answers if p is not None]
    if pickups:
        line += (f"; plugin pickup after sent_at_ms p50 {pct(pickups, 50):.1f} ms p99 {pct(pickups, 99):.1f} ms"
                 f" (ms clock), its answer write p50 {pct([w for _, w in answers], 50):.0f} us")
    line += f" (n={len(ok)}"
    if len(ok) != len(results):
        line += f", {len(results) - len(ok)} not 200"
    print(line + ")", flush=True)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wineserver_pid():
    for entry in os.scandir("/proc"):
        try:
            if entry.name.isdigit() and Path(f"/proc/{entry.name}/comm").read_text().startswith("wineserver"):
                return int(entry.name)
        except OSError:
            pass
    return None


async def waiting(helper, count, seconds, wine):
    conns = []
    for n in range(count):
        _, writer = await asyncio.open_connection("127.0.0.1", helper.port)
        writer.write(f"GET /action?type=wait&n={n} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        conns.append(writer)
    await asyncio.sleep(2 if not wine else 5)  # let every request file be placed
    server = wineserver_pid() if wine else None
    before = cpu_seconds(helper.pid)
    before_server = cpu_seconds(server) if server else 0
    await asyncio.sleep(seconds)
    used = cpu_seconds(helper.pid) - before
    used_server = cpu_seconds(server) - before_server if server else None
    for w in conns:
        w.close()
    return used, used_server


def socket_waiting(helper, ipc, count, sockets, seconds, wine):
    """count actions spread over the sockets, none answered: the helper's
    CPU time over the seconds, and its memory while they wait."""
    conns = [open_socket(helper.port) for _ in range(sockets)]
    for n in range(count):
        conns[n % sockets].send_text(f'{{"type":"action","id":"{n}","query":"type=wait&n={n}"}}')
    deadline = time.monotonic() + (30 if wine else 10)
    while len(list(ipc.glob("req-*.json"))) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    placed = len(list(ipc.glob("req-*.json")))
    server = wineserver_pid() if wine else None
    before = cpu_seconds(helper.pid)
    before_server = cpu_seconds(server) if server else 0
    time.sleep(seconds)
    used = cpu_seconds(helper.pid) - before
    used_server = cpu_seconds(server) - before_server if server else None
    rss = memory(helper.pid, "VmRSS")
    for ws in conns:
        ws.close()
    return placed, used, used_server, rss


def memory(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field):
            return line.split(":")[1].strip()
    return "?"


def peak_rss(pid):
    return memory(pid, "VmHWM")


def main():
    p = argparse.ArgumentParser(description="Action round trip through the IPC directory.")
    p.add_argument("helper", help="build/native/helper, or build/win/helper.exe with --wine")
    p.add_argument("--wine", action="store_true", help="run the helper under Wine")
    p.add_argument("--poll", action="store_true", help="the plugin polls instead of using inotify")
    p.add_argument("--count", type=int, default=500)
    p.add_argument("--width", type=int, default=50)
    # More than the helper's bound would only measure refusals.
    p.add_argument("--waiting", type=int, default=256)
    p.add_argument("--sockets", type=int, default=10)
    p.add_argument("--seconds", type=float, default=10)
    args = p.parse_args()

    # Many waiting clients may need more descriptors than the usual 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.wine:
        subprocess.run(["bash", str(REPO / "scripts/wine-prefix.sh")], check=True)
    exe = str(Path(args.helper).resolve())

    with tempfile.TemporaryDirectory(prefix="helper-actions.") as tmp:
        helper = Helper(exe, tmp, args.wine)
        plug = None
        try:
            ipc = ipc_dir_made_by(tmp)
            plug = PluginProcess(ipc, Path(tmp) / "plugin.log", args.poll)
            pin(1)
            print(f"  helper: {'wine ' if args.wine else ''}{args.helper}; plugin: {plug.mode}, "
                  f"answers by resp-<id>.json.tmp then rename", flush=True)
            seq = asyncio.run(sequential(helper.port, args.count))
            report(f"{args.count} sequential", seq, plug.take())
            con = asyncio.run(concurrent(helper.port, args.count, args.width))
            report(f"{args.count} from {args.width} concurrent clients", con, plug.take())
            sock = socket_sequential(helper.port, args.count)
            report(f"{args.count} sequential over one socket", sock, plug.take())
            plug.stop()
            plug = None
            used, used_server = asyncio.run(waiting(helper, args.waiting, args.seconds, args.wine))
            line = (f"  {args.waiting} waiting actions: {100 * used / args.seconds:.1f}% of one core over "
                    f"{args.seconds:g} s; RSS {memory(helper.pid, 'VmRSS')}, peak {peak_rss(helper.pid)}")
            if used_server is not None:
                line += f"; wineserver {100 * used_server / args.seconds:.1f}% (shared with any other Wine program)"
            print(line, flush=True)
        finally:
            if plug:
                plug.stop()
            helper.stop()

    # A fresh helper: the /action waits above run on for their 60 s.
    with tempfile.TemporaryDirectory(prefix="helper-actions.") as tmp:
        helper = Helper(exe, tmp, args.wine)
        try:
            ipc = ipc_dir_made_by(tmp)
            idle = memory(helper.pid, "VmRSS")
            placed, used, used_server, rss = socket_waiting(helper, ipc, args.waiting, args.sockets, args.seconds,
                                                            args.wine)
            line = (f"  {args.waiting} waiting actions over {args.sockets} sockets ({placed} request files placed): "
                    f"{100 * used / args.seconds:.1f}% of one core over {args.seconds:g} s; RSS {rss} "
                    f"(idle {idle}), peak {peak_rss(helper.pid)}")
            if used_server is not None:
                line += f"; wineserver {100 * used_server / args.seconds:.1f}% (shared with any other Wine program)"
            print(line, flush=True)
        finally:
            helper.stop()


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--plugin":
        plugin(sys.argv[2], sys.argv[3], "--poll" in sys.argv[4:])
    else:
        main()
