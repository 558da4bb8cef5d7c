"""Replies that take the client a while to read: a slow but steady reader
gets every byte, and clients that stop reading do not hold the server."""
import hashlib
import os
import socket
import sys
import time

import pytest

import conftest
from conftest import IS_WINE, RawReader

BIG = 50 * 1024 * 1024


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("sends")
    web = tmp / "web"
    web.mkdir()
    (web / "big.bin").write_bytes(os.urandom(BIG))
    server = conftest.Server(tmp, web)
    yield server
    server.stop()


def small_window_socket(port):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(conftest.START_TIMEOUT)
    sock.connect(("127.0.0.1", port))
    return sock


def request(path, port):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()


def test_a_slow_but_steady_reader_gets_every_byte(site):
    expected = hashlib.sha256((site.web_root / "big.bin").read_bytes()).hexdigest()
    with small_window_socket(site.port) as sock:
        sock.sendall(request("/big.bin", site.port))
        reader = RawReader(sock)
        status_line = reader._line()
        assert status_line.startswith(b"HTTP/1.1 200"), status_line
        while reader._line():
            pass
        digest = hashlib.sha256(reader.buf)
        received = len(reader.buf)
        while received < BIG:
            chunk = sock.recv(16384)
            if not chunk:
                break
            digest.update(chunk)
            received += len(chunk)
            if received % (1024 * 1024) < 16384:
                time.sleep(0.005)  # a reader slower than the server
        assert received == BIG
        assert digest.hexdigest() == expected


@pytest.mark.skipif(IS_WINE, reason="the connection cap follows the descriptor limit, a POSIX matter; "
                    "the unit tests run the cap with stalled replies under Wine")
def test_clients_that_stop_reading_do_not_lock_out_a_fresh_client(scratch, monkeypatch):
    """With 300 descriptors the cap is 118: 140 clients that never read an
    8 MB reply fill it; once they have stalled for the eviction time (10 s),
    a fresh client is answered at once."""
    wrapper = [sys.executable, "-c",
               "import os, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (300, 300)); "
               "os.execvp(sys.argv[1], sys.argv[1:])"]
    monkeypatch.setattr(conftest, "HELPER_CMD", wrapper + conftest.HELPER_CMD)
    web = scratch / "web"
    web.mkdir()
    (web / "big.bin").write_bytes(b"\x00" * (8 * 1024 * 1024))
    (web / "small.txt").write_bytes(b"small\n")
    server = conftest.Server(scratch, web)
    stalled = []
    try:
        for _ in range(140):
            sock = small_window_socket(server.port)
            sock.sendall(request("/big.bin", server.port))
            stalled.append(sock)
        time.sleep(10.5)  # the eviction time of a stalled reply, a fixed rule
        with server.connect() as fresh:
            fresh.settimeout(1)
            begun = time.monotonic()
            fresh.sendall(request("/small.txt", server.port))
            r = RawReader(fresh).read_response()
            assert r.status == 200 and r.body == b"small\n"
            assert time.monotonic() - begun < 1
    finally:
        for sock in stalled:
            sock.close()
        server.stop()
