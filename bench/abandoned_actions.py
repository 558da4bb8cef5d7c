"""Abandoned actions: what thousands of actions nobody answers cost
everyone else.

A page opens a socket, sends a full load of actions and closes it, again
and again, until --actions are sent (the load a page caught in a reload
loop makes); the plugin never answers. Meanwhile one client polls /status
every 10 ms over one kept-alive connection, as a tab does, and two other
tabs' sockets ping every 100 ms. Measured: how many request files are left
and the helper's memory once everything is sent, then /status and ping
latency (p50, p99, max) over the whole run, while the actions are sent, and
over the spell in which the waiting actions time out (from the first time-out line to the last, plus
half a second either side), until every action has ended or the deadline
plus 15 s has passed.

With --keep-open the sockets stay open until the end, so nothing is
withdrawn: with bench_helper (bench/bench_helper.cpp, which lets the bounds
be set) that makes every action wait and time out, e.g. 10,000 of them
within a few seconds of each other:

    cmake --build build/native --target bench_helper
    python3 bench/abandoned_actions.py build/native/helper
    python3 bench/abandoned_actions.py --keep-open --per-socket 200 \\
        build/native/bench_helper -max-waiting 20000 -max-in-flight 200

Arguments after the binary are passed to it. Options: --actions N (10000),
--per-socket N (the hello's max_in_flight), --timeout-s S (60, the helper's
action time-out, for how long to wait), --keep-open, --tmp DIR (the
helper's TMPDIR: /dev/shm leaves out a disk whose unlink waits for a
discard).
"""
import argparse
import datetime
import multiprocessing
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/blackbox"))
from ws_client import CLOSE, PING, PONG, Refused, WebSocket  # noqa: E402  the black-box tests' client

ENDED = re.compile(r"\] action (start|ok|timeout type|withdrawn|refused)=?")
TIMEOUT_LINE = re.compile(r"^(\S+) \[helper\] action timeout type=")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_time(stamp):
    """Unix seconds of a log line's UTC timestamp."""
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Helper:
    """The helper with a scratch TMPDIR. Its log goes to a file, read as it
    grows: a pipe this script is slow to drain would hold the helper up."""

    def __init__(self, exe, extra, tmp):
        self.port = free_port()
        web = Path(tmp) / "web"
        web.mkdir()
        self.log = open(Path(tmp) / "helper.log", "w+b")
        self.proc = subprocess.Popen([exe, "-port", str(self.port), "-web", str(web), *extra],
                                     env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        self.ended = {"start": 0, "ok": 0, "timeout": 0, "withdrawn": 0, "refused": 0}
        self.timeouts = []  # Unix seconds of each time-out line
        self.first_lines = []
        self.listening = False
        self._read = 0
        self._partial = b""
        deadline = time.monotonic() + 10
        while not self.listening and time.monotonic() < deadline:
            time.sleep(0.05)
            self.scan()
        if not self.listening:
            self.proc.kill()
            raise RuntimeError(f"{exe} did not start listening: {self.first_lines}")
        self.ipc = Path(tmp) / "lr-marlowick"

    def scan(self):
        """Counts the lines written since the last call."""
        with open(self.log.name, "rb") as f:
            f.seek(self._read)
            data = f.read()
        self._read += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if len(self.first_lines) < 20:
                self.first_lines.append(line)
            if "listening on" in line:
                self.listening = True
            m = ENDED.search(line)
            if m:
                kind = m.group(1).split()[0]
                self.ended[kind] += 1
                if kind == "timeout":
                    self.timeouts.append(log_time(TIMEOUT_LINE.match(line).group(1)))

    def memory(self, field):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field):
                return line.split(":")[1].strip()
        return "?"

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def poll_status(port, stop, samples):
    """GET /status every 10 ms on one kept-alive connection: (start, ms)."""
    conn = socket.create_connection(("127.0.0.1", port))
    request = f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    buf = b""
    while not stop.is_set():
        started = time.time()
        conn.sendall(request)
        while b"\r\n\r\n" not in buf:
            buf += conn.recv(65536)
        head, buf = buf.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(buf) < length:
            buf += conn.recv(65536)
        buf = buf[length:]
        samples.append((started, (time.time() - started) * 1000))
        stop.wait(0.01)
    conn.close()


def ping_tab(port, stop, samples):
    """Another tab's socket: a ping every 100 ms, timed to its pong."""
    ws = WebSocket(port, timeout=120)
    while not stop.is_set():
        started = time.time()
        ws.send_frame(PING, b"p")
        deadline = time.monotonic() + 120
        while True:
            _, op, data = ws._raw_frame(deadline)
            if op == PONG:
                break
            if op == PING:
                ws.send_frame(PONG, data)
        samples.append((started, (time.time() - started) * 1000))
        stop.wait(0.1)
    ws.close()


def probe(port, stop, out):
    """The other tabs, in a process of their own, so that this script's own
    work (sending, reading the log) never delays a measurement."""
    status, pings = [], []
    threads = [threading.Thread(target=poll_status, args=(port, stop, status))]
    threads += [threading.Thread(target=ping_tab, args=(port, stop, pings)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.send((status, pings))


def keep_alive(kept, stop):
    """Bytes from every kept socket now and then, as a live page's pongs are:
    the helper closes a socket silent for 30 s."""
    while not stop.wait(5):
        for ws in list(kept):
            ws.send_frame(PONG, b"")


def close_as_a_browser_does(ws):
    """The close frame after every message, then reading until the helper
    closes: nothing sent is lost to a reset, as a page's close() loses nothing."""
    ws.send_frame(CLOSE, b"\x03\xe8")
    ws.sock.shutdown(socket.SHUT_WR)
    ws.sock.settimeout(60)
    try:
        while ws.sock.recv(65536):
            pass
    except OSError:
        pass
    ws.sock.close()


def summary(samples, since=None, until=None):
    ms = sorted(v for t, v in samples if (since is None or t >= since) and (until is None or t <= until))
    if not ms:
        return "no samples"
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return f"p50 {statistics.median(ms):.1f} ms, p99 {p99:.1f} ms, max {ms[-1]:.1f} ms ({len(ms)} samples)"


def main():
    p = argparse.ArgumentParser(description="Thousands of abandoned actions, and what they cost /status.")
    p.add_argument("--actions", type=int, default=10000)
    p.add_argument("--per-socket", type=int, default=0)
    p.add_argument("--timeout-s", type=float, default=60)
    p.add_argument("--keep-open", action="store_true")
    # Where unlink waits for the disk (ext4 mounted with discard), the
    # removals of timed-out requests dominate; /dev/shm shows the helper alone.
    p.add_argument("--tmp", default=None, help="the directory for the helper's TMPDIR (default: the system's)")
    p.add_argument("helper")
    p.add_argument("extra", nargs=argparse.REMAINDER)
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="helper-abandoned.", dir=args.tmp) as tmp:
        helper = Helper(str(Path(args.helper).resolve()), args.extra, tmp)
        stop = multiprocessing.Event()
        samples, out = multiprocessing.Pipe(duplex=False)
        prober = multiprocessing.Process(target=probe, args=(helper.port, stop, out), daemon=True)
        try:
            prober.start()
            time.sleep(1)
            print(f"  {args.helper} {' '.join(args.extra)}: idle RSS {helper.memory('VmRSS')}", flush=True)
            began = time.time()
            sent, kept = 0, []
            keeping = threading.Event()
            threading.Thread(target=keep_alive, args=(kept, keeping), daemon=True).start()
            while sent < args.actions:
                try:
                    ws = WebSocket(helper.port, timeout=120)
                except Refused:  # at the socket cap while closed ones are still being let go
                    time.sleep(0.05)
                    continue
                hello = ws.recv_type("hello")
                count = min(args.per_socket or hello["max_in_flight"], args.actions - sent)
                for n in range(count):
                    ws.send_text(f'{{"type":"action","id":"{n}","query":"type=abandoned&n={sent + n}"}}')
                sent += count
                if args.keep_open:
                    kept.append(ws)
                else:
                    close_as_a_browser_does(ws)
            filled = time.time()
            time.sleep(0.5)
            files = len(list(helper.ipc.glob("req-*.json")))
            helper.scan()
            print(f"  {sent} actions sent over {'open' if args.keep_open else 'closed'} sockets in "
                  f"{filled - began:.1f} s; 0.5 s later {files} request files, RSS {helper.memory('VmRSS')}",
                  flush=True)

            def waiting():
                helper.scan()
                e = helper.ended
                return e["start"] - e["ok"] - e["timeout"] - e["withdrawn"]

            # The helper's CPU while they wait, before the first could time out.
            cpu_from, cpu_before = time.time(), helper.cpu_seconds()
            while waiting() and time.time() < began + args.timeout_s - 1:
                time.sleep(0.5)
            if time.time() - cpu_from > 5:
                share = (helper.cpu_seconds() - cpu_before) / (time.time() - cpu_from)
                print(f"  while {waiting()} wait: the helper uses {100 * share:.1f}% of one core", flush=True)
            until = filled + args.timeout_s + 15
            while (waiting() or time.time() < filled + 2) and time.time() < until:
                time.sleep(0.5)
            ended, waiting_then = time.time(), waiting()
            time.sleep(1)
            stop.set()
            status, pings = samples.recv()
            helper.scan()
            e = helper.ended
            print(f"  {e['start'] + e['refused']} actions read by the helper, at +{ended - began:.1f} s "
                  f"{waiting_then} of them still waiting; in the end {e['timeout']} timed out, "
                  f"{e['withdrawn']} withdrawn, {e['refused']} refused, "
                  f"{waiting()} still waiting; "
                  f"{len(list(helper.ipc.glob('req-*.json')))} request files left; peak RSS {helper.memory('VmHWM')}",
                  flush=True)
            print(f"  /status, whole run: {summary(status)}")
            print(f"  other tabs' ping, whole run: {summary(pings)}")
            print(f"  /status while sending: {summary(status, began, filled + 0.5)}")
            print(f"  other tabs' ping while sending: {summary(pings, began, filled + 0.5)}")
            if helper.timeouts:
                first, last = min(helper.timeouts) - 0.5, max(helper.timeouts) + 0.5
                print(f"  time-outs from +{first + 0.5 - began:.1f} s to +{last - 0.5 - began:.1f} s after the first send")
                print(f"  /status while they time out: {summary(status, first, last)}")
                print(f"  other tabs' ping while they time out: {summary(pings, first, last)}")
            keeping.set()
            for ws in kept:
                ws.close()
        finally:
            stop.set()
            helper.stop()


if __name__ == "__main__":
    main()
