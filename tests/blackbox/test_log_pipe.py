"""A host that leaves the helper's standard error unread: the log's lines
wait in a bounded queue or are dropped and counted, no request waits for
them, and the lines that get out are whole."""
import os
import re
import subprocess
import threading
import time

import pytest

from conftest import HELPER_CMD, IS_WINE, RawReader, Server, get, sentinel
from plugin_sim import Simulator

THUMBS = 3000
# Ten directories of 200 bytes that do not exist: a 404, and a line of over
# two kilobytes, so the lines of the thumbnails are several times what the
# pipe (some 64 KiB) and the queue (1 MiB) hold.
LONG_DIRS = "/".join(["n" * 200] * 10)
ANSWERED_WITHIN = 5.0  # seconds: generous, it only shows that nothing hangs
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "
THUMB_LINE = re.compile(STAMP + r"\[helper\] thumb served name=/(\d{5})/" + LONG_DIRS
                        + r"/x\.jpg status=404 bytes=\d+ dur_ms=\d+")
DROPPED_LINE = re.compile(STAMP + r"\[helper\] log: (\d+) lines dropped while standard error was full")


@pytest.fixture
def unread(tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    s = Server(tmp_path, web, unread_after_start=True)
    yield s
    s.stop()


def timed(request):
    start = time.monotonic()
    reply = request()
    return reply, time.monotonic() - start


def test_standard_error_nobody_reads_holds_up_no_request(unread):
    server = unread
    server.forget_lines()
    slowest = 0.0
    with server.connect(timeout=2 * ANSWERED_WITHIN) as sock:
        reader = RawReader(sock)
        for i in range(THUMBS):
            sock.sendall(f"GET /thumbs/{i:05d}/{LONG_DIRS}/x.jpg HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n"
                         .encode())
            reply, took = timed(reader.read_response)
            assert reply.status == 404, (i, reply.status, reply.body)
            slowest = max(slowest, took)
    assert slowest < ANSWERED_WITHIN, slowest

    plugin = Simulator(server.ipc_dir, create_dir=False)
    try:
        plugin.answer_requests("echo")
        reply, took = timed(lambda: get(server, "/action?type=ping", timeout=2 * ANSWERED_WITHIN))
        assert (reply.status, took < ANSWERED_WITHIN) == (200, True), (reply.status, reply.body, took)
        reply, took = timed(lambda: get(server, "/status", timeout=2 * ANSWERED_WITHIN))
        assert (reply.status, took < ANSWERED_WITHIN) == (200, True), (reply.status, took)
    finally:
        plugin.stop()

    # The reader comes back: what was kept gets out, then the count of the
    # rest. Once that is out the queue is empty, so the sentinel's line is kept.
    server.resume_reading()
    server.wait_for_line(DROPPED_LINE.pattern)
    sentinel(server)

    lines = server.lines
    for line in lines:
        assert re.match(STAMP + r"\[helper\] ", line), line
    kept = [int(m.group(1)) for m in map(THUMB_LINE.fullmatch, lines) if m]
    # Every line that got out is whole (a cut or mixed line matches no
    # pattern): the lines of thumbnails, the note, and the few lines of the
    # action and the plugin.
    others = [line for line in lines if not THUMB_LINE.fullmatch(line) and not DROPPED_LINE.fullmatch(line)]
    assert all(re.search(r"\] (action |plugin |thumb served name=/sentinel-)", line) for line in others), others
    # The pipe and the queue took the first lines; the rest were dropped,
    # and the note says how many, right after the last line kept.
    assert 0 < len(kept) < THUMBS and kept == list(range(len(kept))), kept[:3] + kept[-3:]
    notes = [(i, int(m.group(1))) for i, m in enumerate(map(DROPPED_LINE.fullmatch, lines)) if m]
    last_kept = max(i for i, line in enumerate(lines) if THUMB_LINE.fullmatch(line))
    assert notes and notes[0][0] > last_kept, notes
    dropped = sum(n for _, n in notes)
    # Beside the thumbnails: the action's two lines and the plugin's few.
    assert THUMBS - len(kept) <= dropped <= THUMBS - len(kept) + 10, (dropped, len(kept))


def full_pipe():
    """A pipe whose buffer is full already, like one a host stopped reading."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    filler = 0
    try:
        while True:
            filler += os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w, filler


def read_available(fd, into: bytearray, until: threading.Event):
    while not until.is_set():
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        into += chunk


LISTING_END = b'the "web" directory beside it\n'


@pytest.mark.parametrize("args, status, first_words", [
    (["-h"], 0, b"Usage of "),
    (["-port", "x"], 2, b'invalid value "x" for flag -port: '),
], ids=["help", "command-line error"])
@pytest.mark.parametrize("drains", [True, False], ids=["drained late", "never drained"])
def test_last_lines_before_exit_wait_for_the_reader_within_bounds(tmp_path, args, status, first_words, drains):
    r, w, filler = full_pipe()
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.setdefault("WINEDEBUG", "-all")
    got = bytearray()
    stop_reading = threading.Event()
    try:
        proc = subprocess.Popen(HELPER_CMD + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=w, env=env)
        os.close(w)
        w = None
        reader = None
        if drains:
            time.sleep(0.5)
            reader = threading.Thread(target=read_available, args=(r, got, stop_reading), daemon=True)
            reader.start()
        # Bounded either way: a pipe nobody reads does not keep the process.
        assert proc.wait(timeout=60 if IS_WINE else 15) == status
        if drains:
            deadline = time.monotonic() + 10
            while not got.endswith(LISTING_END) and time.monotonic() < deadline:
                time.sleep(0.05)
            text = bytes(got[filler:])
            assert text.startswith(first_words) and text.endswith(LISTING_END), (text[:100], text[-100:])
    finally:
        stop_reading.set()
        if w is not None:
            os.close(w)
        os.close(r)
