"""The readiness file helper-ready.json."""
import json
import re
import shutil
import time

from conftest import START_TIMEOUT, Server


def read_ready(ipc_dir, timeout=START_TIMEOUT):
    """The readiness file's bytes and record. The file is rewritten in place,
    so a read may catch it part-way: such a read is tried again."""
    deadline = time.monotonic() + timeout
    while True:
        raw = (ipc_dir / "helper-ready.json").read_bytes()
        try:
            return raw, json.loads(raw)
        except ValueError:
            assert time.monotonic() < deadline, f"no whole readiness record within {timeout} s: {raw!r}"
            time.sleep(0.02)


def logged_pid(helper):
    """The process id the helper reports (under Wine, the Windows one)."""
    return int(re.search(r" pid=(\d+)$", helper.wait_for_line("listening on ")).group(1))


def test_readiness_file_is_written_at_start_and_every_second(server):
    raw, record = read_ready(server.ipc_dir)
    assert record["pid"] == logged_pid(server)
    assert raw == f'{{"ts_ms":{record["ts_ms"]},"pid":{record["pid"]},"port":{server.port}}}'.encode()
    assert record["ts_ms"] % 1000 == 0
    assert abs(record["ts_ms"] - time.time() * 1000) < 5000
    seen = {record["ts_ms"]}
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline and len(seen) < 3:
        time.sleep(0.1)
        seen.add(read_ready(server.ipc_dir)[1]["ts_ms"])
    assert len(seen) >= 3 and all(ts % 1000 == 0 for ts in seen)


def test_port_zero_is_recorded_as_zero(start_helper, scratch):
    h = start_helper(["-port", "0", "-web", str(scratch)])
    assert h.wait_for_line("listening on").split(" web_root=")[0].endswith("127.0.0.1:0")
    assert read_ready(scratch / "lr-marlowick")[1]["port"] == 0


def test_deleted_ipc_dir_stops_writes_silently_until_it_returns(server):
    lines_before = len(server.lines)
    shutil.rmtree(server.ipc_dir)
    time.sleep(2.2)
    assert not server.ipc_dir.exists()
    server.ipc_dir.mkdir()
    deadline = time.monotonic() + START_TIMEOUT
    while not (server.ipc_dir / "helper-ready.json").exists():
        assert time.monotonic() < deadline, "readiness writes did not resume"
        time.sleep(0.1)
    # The readiness writes say nothing; the watch of the plugin's files,
    # which runs from start-up, says once that it lost its directory.
    new = server.lines[lines_before:]
    assert len(new) <= 1 and all("[helper] status watch unavailable: " in line for line in new), new


def test_refused_second_helper_never_touches_the_first_ones_file(scratch, start_helper):
    web = scratch / "web"
    web.mkdir()
    first = Server(scratch, web)
    try:
        first_pid = logged_pid(first)
        second = start_helper(["-port", str(first.port)])  # same temporary directory
        assert second.wait_exit() == 1
        # Both would write the same port: the process id tells whose record it
        # is, and the first one rewrites it every second.
        for _ in range(3):
            assert read_ready(first.ipc_dir)[1]["pid"] == first_pid
            time.sleep(0.4)
    finally:
        first.stop()
