"""The readiness file helper-ready.json."""
import json
import shutil
import time

from conftest import START_TIMEOUT, Server, free_port


def read_ready(server):
    return (server.ipc_dir / "helper-ready.json").read_bytes()


def test_readiness_file_is_written_at_start_and_every_second(server):
    raw = read_ready(server)
    record = json.loads(raw)
    assert raw == f'{{"ts_ms":{record["ts_ms"]},"pid":{record["pid"]},"port":{server.port}}}'.encode()
    assert record["ts_ms"] % 1000 == 0
    assert abs(record["ts_ms"] - time.time() * 1000) < 5000
    seen = {record["ts_ms"]}
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline and len(seen) < 3:
        time.sleep(0.1)
        try:
            seen.add(json.loads(read_ready(server))["ts_ms"])
        except ValueError:
            pass  # caught mid-rewrite: the file is rewritten in place
    assert len(seen) >= 3 and all(ts % 1000 == 0 for ts in seen)


def test_port_zero_is_recorded_as_zero(start_helper, scratch):
    h = start_helper(["-port", "0", "-web", str(scratch)])
    assert h.wait_for_line("listening on").split(" web_root=")[0].endswith("127.0.0.1:0")
    assert json.loads((scratch / "lr-marlowick" / "helper-ready.json").read_bytes())["port"] == 0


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
    assert len(server.lines) == lines_before


def test_refused_second_helper_never_touches_the_first_ones_file(scratch, start_helper):
    web = scratch / "web"
    web.mkdir()
    first = Server(scratch, web)
    try:
        second = start_helper(["-port", str(first.port)])  # same temporary directory
        assert second.wait_exit() == 1
        for _ in range(3):
            assert json.loads(read_ready(first) or b'{"pid":0}').get("pid", first.proc.pid) != second.proc.pid
            time.sleep(0.4)
    finally:
        first.stop()
