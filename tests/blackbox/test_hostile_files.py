"""What other things than plain files in the IPC directory and the web root
do to the helper: FIFOs and devices are never read (a read would hold a
server thread for good), links are not written through, and a temporary
directory that others could write into is refused at start-up.

POSIX only: Wine has no FIFOs or POSIX owners to show."""
import json
import os
import re
import stat
import threading
import time

import pytest

from conftest import IS_WINE, get, free_port
from plugin_sim import Simulator

pytestmark = pytest.mark.skipif(IS_WINE, reason="FIFOs, devices, links and POSIX modes")

# Far more than any answer here needs, far less than a frozen thread.
QUICK = 5


def quick_get(server, path):
    """One request that must be answered while the hostile files are there."""
    started = time.monotonic()
    r = get(server, path, timeout=QUICK)
    assert time.monotonic() - started < QUICK
    return r


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("plant", [
    lambda p: os.mkfifo(p),
    lambda p: os.symlink("/dev/zero", p),
], ids=["fifo", "link-to-dev-zero"])
def test_status_with_a_heartbeat_that_is_no_file(server, plant):
    plant(server.ipc_dir / "heartbeat.json")
    # More requests than the server has threads: none may be held.
    for _ in range((os.cpu_count() or 2) + 1):
        r = quick_get(server, "/status")
        assert r.status == 200
        body = json.loads(r.body)
        assert body["plugin_alive"] is False and body["heartbeat_age_ms"] == 0
        assert body["prefetch_state"] == "unknown"


def test_fifo_as_response_is_skipped_until_a_real_answer_replaces_it(server):
    sim = Simulator(server.ipc_dir, create_dir=False)
    fifos = []

    def plant_fifo(req):
        path = sim.path(f"resp-{req.id}.json")
        os.mkfifo(path)
        fifos.append(path)

    # Each request first meets a FIFO under its response name; a second and
    # a half later the plugin renames its real answer over it.
    sim.answer_requests("bytes", delay=1.5, body=lambda parsed, raw: json.dumps({"n": parsed["n"]}).encode(),
                        on_request=plant_fifo)
    count = (os.cpu_count() or 2) + 1  # more waiting actions than server threads
    results = {}

    def run(n):
        results[n] = get(server, f"/action?type=t&n={n}", timeout=30)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    try:
        for t in threads:
            t.start()
        deadline = time.monotonic() + QUICK
        while len(fifos) < count:
            assert time.monotonic() < deadline, "the requests did not arrive"
            time.sleep(0.01)
        assert all(stat.S_ISFIFO(os.lstat(p).st_mode) for p in fifos)
        assert quick_get(server, "/status").status == 200
        for t in threads:
            t.join(30)
    finally:
        sim.stop()
    assert not sim.errors
    for n in range(count):
        assert results[n].status == 200
        assert json.loads(results[n].body)["plugin_response"] == {"n": n}


def test_fifos_and_devices_to_serve_are_not_found(tmp_path, server):
    web = server.web_root
    thumbs = server.ipc_dir / "thumbs"
    os.mkfifo(web / "pipe.js")
    os.symlink("/dev/zero", web / "zero.bin")
    (web / "sub").mkdir()
    os.mkfifo(web / "sub" / "index.html")
    (web / "ok.txt").write_bytes(b"fine")
    os.mkfifo(thumbs / "pipe.jpg")
    (thumbs / "ok.jpg").write_bytes(b"\xff\xd8\xff")

    for path in ["/pipe.js", "/zero.bin", "/thumbs/pipe.jpg"]:
        r = quick_get(server, path)
        assert (r.status, r.body) == (404, b"404 page not found\n"), path
    server.wait_for_line(r"\[helper\] thumb served name=/pipe\.jpg status=404 bytes=19 ")
    # An index page that cannot be opened leaves the directory's listing.
    listing = quick_get(server, "/sub/")
    assert listing.status == 200 and b'href="index.html"' in listing.body
    assert quick_get(server, "/ok.txt").body == b"fine"
    assert quick_get(server, "/thumbs/ok.jpg").status == 200


def test_files_the_helper_makes_are_private(server):
    ipc = server.ipc_dir
    assert mode(ipc) == 0o700 and mode(ipc / "thumbs") == 0o700
    assert mode(ipc / "helper-ready.json") == 0o600
    assert get(server, "/focus-lr").status == 204
    assert mode(ipc / "focus-lr-requested") == 0o600
    seen = []
    sim = Simulator(ipc, create_dir=False)
    sim.answer_requests("bytes", body=b"{}",
                        on_request=lambda req: seen.append(mode(sim.path(f"req-{req.id}.json"))))
    try:
        assert get(server, "/action?type=t").status == 200
    finally:
        sim.stop()
    assert seen == [0o600]


def test_link_at_readiness_file_is_not_followed(tmp_path, start_helper):
    ipc = tmp_path / "lr-marlowick"
    ipc.mkdir(mode=0o700)
    target = tmp_path / "precious.txt"
    target.write_bytes(b"keep me")
    os.symlink(target, ipc / "helper-ready.json")
    h = start_helper(["-port", str(free_port()), "-web", str(tmp_path)])
    h.wait_for_line(r"\[helper\] listening on ")
    time.sleep(2.5)  # start-up write and two ticks
    assert target.read_bytes() == b"keep me"
    assert os.path.islink(ipc / "helper-ready.json")
    assert h.proc.poll() is None


def test_fifo_at_readiness_file_does_not_hold_start_up(tmp_path, start_helper):
    ipc = tmp_path / "lr-marlowick"
    ipc.mkdir(mode=0o700)
    os.mkfifo(ipc / "helper-ready.json")
    port = free_port()
    h = start_helper(["-port", str(port), "-web", str(tmp_path)])
    h.wait_for_line(r"\[helper\] listening on ", timeout=QUICK)
    # With a reader on the FIFO the writer's open succeeds; it still must not write.
    reader = os.open(ipc / "helper-ready.json", os.O_RDONLY | os.O_NONBLOCK)
    try:
        time.sleep(1.5)
        assert os.read(reader, 4096) == b""
    finally:
        os.close(reader)
    assert h.proc.poll() is None


def _world_writable(ipc):
    ipc.mkdir()
    ipc.chmod(0o777)


def _group_writable(ipc):
    ipc.mkdir()
    ipc.chmod(0o770)


def _foreign(ipc):
    if os.geteuid() != 0:
        pytest.skip("giving the directory to another user needs root")
    ipc.mkdir(mode=0o700)
    os.chown(ipc, 65534, 65534)


def _link(ipc):
    real = ipc.parent / "elsewhere"
    real.mkdir(mode=0o700)
    os.symlink(real, ipc)


def _file(ipc):
    ipc.write_bytes(b"")


@pytest.mark.parametrize("prepare, reason", [
    (_world_writable, "writable by group or others"),
    (_group_writable, "writable by group or others"),
    (_foreign, "owned by another user"),
    (_link, "a symbolic link, not a directory"),
    (_file, "not a directory"),
], ids=["mode-0777", "mode-0770", "other-owner", "symlink", "file"])
def test_unsafe_ipc_directory_refuses_to_start(tmp_path, start_helper, prepare, reason):
    ipc = tmp_path / "lr-marlowick"
    prepare(ipc)
    h = start_helper(["-port", str(free_port())])
    assert h.wait_exit() == 1
    assert re.search(r"\[helper\] mkdir failed: mkdir " + re.escape(str(ipc)) + ": " + re.escape(reason) + "$",
                     h.lines[-1]), h.lines
    assert not (ipc / "helper-ready.json").exists()


def test_unsafe_thumbs_directory_refuses_to_start(tmp_path, start_helper):
    thumbs = tmp_path / "lr-marlowick" / "thumbs"
    thumbs.parent.mkdir(mode=0o700)
    thumbs.mkdir()
    thumbs.chmod(0o777)
    h = start_helper(["-port", str(free_port())])
    assert h.wait_exit() == 1
    assert h.lines[-1].endswith(f"[helper] mkdir failed: mkdir {thumbs}: writable by group or others")
