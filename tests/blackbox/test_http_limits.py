"""What a client cannot do to the server: large heads, endless input after a
refusal, bodies in codings the server cannot frame."""
import socket
import time

import pytest

from conftest import IS_WINE, RawReader, get, sentinel


@pytest.fixture
def server(shared_server):
    """One helper for the module: no test here needs a fresh process."""
    return shared_server


def host(server):
    return f"Host: 127.0.0.1:{server.port}\r\n"


def test_large_header_values_are_served_like_any_other(server):
    r = get(server, "/status", headers={"X-Big": "a" * 100_000})
    assert r.status == 200 and r.body.startswith(b'{"plugin_alive":')

    r = get(server, "/status", headers={"Host": "evil.example", "X-Big": "b" * 70_000})
    assert r.status == 403 and r.body == b"forbidden: host not allowed\n"
    assert get(server, "/status").status == 200


def test_a_client_that_keeps_sending_after_a_refusal_is_closed(server):
    with server.connect() as sock:
        sock.sendall(b"garbage\r\n\r\n")
        assert RawReader(sock).read_response().status == 400
        sock.settimeout(0.2)
        chunk = b"x" * (1 << 20)
        deadline = time.monotonic() + 10
        closed = False
        while time.monotonic() < deadline and not closed:
            try:
                sock.sendall(chunk)
            except socket.timeout:
                pass
            except OSError:
                closed = True
        assert closed, "the server still reads after 10 s"
    assert get(server, "/status").status == 200


@pytest.mark.parametrize("coding", ["gzip", "chunked, gzip", "xchunked", "gzip, chunked"])
def test_unsupported_transfer_codings_are_refused_and_the_body_never_runs(server, coding):
    embedded = f"POST /focus-lr HTTP/1.1\r\n{host(server)}Content-Length: 0\r\n\r\n"
    with server.connect() as sock:
        sock.sendall(f"POST /status HTTP/1.1\r\n{host(server)}Transfer-Encoding: {coding}\r\n\r\n"
                     f"{embedded}".encode())
        reader = RawReader(sock)
        r = reader.read_response()
        assert r.status == 501 and r.header("Connection") == "close"
        assert r.body == b"501 Not Implemented: unsupported transfer encoding"
        assert reader.closed()
    sentinel(server)
    assert not (server.ipc_dir / "focus-lr-requested").exists()


@pytest.mark.skipif(IS_WINE, reason="descriptor limits are a POSIX matter")
def test_connections_beyond_the_descriptor_limit_leave_the_ipc_files_working(scratch, monkeypatch):
    """With 100 descriptors in all, 150 idle clients neither stop the
    readiness file nor the IPC writes, and a fresh client is still served."""
    import sys
    import conftest
    wrapper = [sys.executable, "-c",
               "import os, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (100, 100)); "
               "os.execvp(sys.argv[1], sys.argv[1:])"]
    monkeypatch.setattr(conftest, "HELPER_CMD", wrapper + conftest.HELPER_CMD)
    web = scratch / "web"
    web.mkdir()
    server = conftest.Server(scratch, web)
    idle = []
    try:
        for _ in range(150):
            idle.append(server.connect())
        assert get(server, "/focus-lr").status == 204
        assert (server.ipc_dir / "focus-lr-requested").exists()
        ready = server.ipc_dir / "helper-ready.json"
        first = ready.read_bytes()
        deadline = time.monotonic() + 5
        while ready.read_bytes() in (first, b"") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert ready.read_bytes() not in (first, b"")
        assert not any("Accept error" in line for line in server.lines)
    finally:
        for s in idle:
            s.close()
        server.stop()
