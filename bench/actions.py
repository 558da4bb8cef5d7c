"""Action round-trip benchmark: a fake plugin answers each request file as
soon as it sees it; 500 sequential actions and 500 from 50 concurrent
clients; then the cost of 1000 actions waiting at once with no answer.

Usage: python3 bench/actions.py PATH_TO_HELPER
"""
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from plugin_sim import Simulator  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(helper, tmp):
    port = free_port()
    proc = subprocess.Popen(["taskset", "-c", "0", helper, "-port", str(port), "-web", tmp],
                            env={**os.environ, "TMPDIR": tmp}, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("helper did not start")


async def one_action(port, n):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    started = time.perf_counter()
    writer.write(f"GET /action?type=bench&n={n} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    data = await reader.read()
    elapsed = (time.perf_counter() - started) * 1000
    writer.close()
    body = json.loads(data.split(b"\r\n\r\n", 1)[1])
    return elapsed, body["server_roundtrip_ms"]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def report(name, results):
    client = [c for c, _ in results]
    server = [s for _, s in results]
    print(f"  {name}: client p50 {pct(client, 50):.1f} ms p99 {pct(client, 99):.1f} ms; "
          f"server_roundtrip_ms p50 {pct(server, 50)} p99 {pct(server, 99)} (n={len(results)})")


async def concurrent(port, total, width):
    sem = asyncio.Semaphore(width)

    async def run(n):
        async with sem:
            return await one_action(port, n)

    return await asyncio.gather(*(run(n) for n in range(total)))


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def waiting(port, count, seconds, pid):
    conns = []
    for n in range(count):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET /action?type=wait&n={n} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        conns.append(writer)
    await asyncio.sleep(2)  # let every request file be placed
    before = cpu_seconds(pid)
    await asyncio.sleep(seconds)
    used = cpu_seconds(pid) - before
    for w in conns:
        w.close()
    return used


def main():
    helper = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        proc, port = start(helper, tmp)
        sim = Simulator(Path(tmp) / "lr-marlowick", poll_interval=0.001)
        sim.answer_requests("bytes", body=b'{"ok":true}')
        try:
            seq = [asyncio.run(one_action(port, n)) for n in range(500)]
            report("500 sequential", seq)
            report("500 from 50 concurrent clients", asyncio.run(concurrent(port, 500, 50)))
            sim.answer_requests("silence")
            seconds = 10
            used = asyncio.run(waiting(port, 1000, seconds, proc.pid))
            hwm = [l for l in Path(f"/proc/{proc.pid}/status").read_text().splitlines() if l.startswith("VmHWM")][0]
            print(f"  1000 waiting actions: {100 * used / seconds:.1f}% of one core over {seconds} s; "
                  f"peak RSS {hwm.split(':')[1].strip()}")
        finally:
            sim.stop()
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
