"""Replies that take the client a while to read: a slow but steady reader
gets every byte, and clients that stop reading do not hold the server."""
import hashlib
import http.client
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


# ---- file bodies: the same bytes, whichever way they leave

def fetch(server, path, headers=None):
    """Status, headers and body over http.client, which reads large bodies
    without copying them over and over."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=conftest.START_TIMEOUT)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def multipart_parts(content_type, body):
    boundary = content_type.split("boundary=", 1)[1].encode()
    parts = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, data = chunk.split(b"\r\n\r\n", 1)
        ranges = [line for line in head.split(b"\r\n") if line.lower().startswith(b"content-range:")]
        parts.append((ranges[0].split(b" ")[-1].decode(), data[:-2]))  # the part ends with CRLF
    return parts


@pytest.fixture(scope="module")
def files(site):
    web = site.web_root
    (web / "empty.txt").write_bytes(b"")
    (web / "just-over-hold.bin").write_bytes(os.urandom(3000))
    (web / "sniffed").write_bytes(b"<html><body>" + os.urandom(200_000))
    return {name: (web / name).read_bytes() for name in ("big.bin", "empty.txt", "just-over-hold.bin", "sniffed")}


@pytest.mark.parametrize("name", ["big.bin", "empty.txt", "just-over-hold.bin", "sniffed"])
def test_whole_files_arrive_byte_for_byte(site, files, name):
    status, headers, body = fetch(site, "/" + name)
    assert status == 200
    assert int(headers["Content-Length"]) == len(files[name])
    assert body == files[name]
    if name == "sniffed":
        assert headers["Content-Type"] == "text/html; charset=utf-8"


@pytest.mark.parametrize("name, range_value, start, end", [
    ("big.bin", "bytes=1000-20000000", 1000, 20_000_000),
    ("big.bin", "bytes=-3000000", BIG - 3_000_000, BIG - 1),
    ("just-over-hold.bin", "bytes=10-2999", 10, 2999),
    ("sniffed", "bytes=100-", 100, 200_011),
])
def test_single_ranges_arrive_byte_for_byte(site, files, name, range_value, start, end):
    status, headers, body = fetch(site, "/" + name, {"Range": range_value})
    assert status == 206
    assert headers["Content-Range"] == f"bytes {start}-{end}/{len(files[name])}"
    assert body == files[name][start:end + 1]


def test_multipart_ranges_arrive_byte_for_byte(site, files):
    data = files["big.bin"]
    status, headers, body = fetch(site, "/big.bin", {"Range": "bytes=0-99,5000000-9999999,-70000"})
    assert status == 206
    assert int(headers["Content-Length"]) == len(body)
    parts = multipart_parts(headers["Content-Type"], body)
    assert parts == [
        (f"0-99/{BIG}", data[:100]),
        (f"5000000-9999999/{BIG}", data[5_000_000:10_000_000]),
        (f"{BIG - 70000}-{BIG - 1}/{BIG}", data[BIG - 70000:]),
    ]


def test_a_file_cut_short_while_it_is_sent_ends_the_connection(site, scratch):
    victim = site.web_root / "shrinking.bin"
    victim.write_bytes(os.urandom(BIG))
    with small_window_socket(site.port) as sock:
        sock.sendall(request("/shrinking.bin", site.port))
        received = len(sock.recv(65536))
        with open(victim, "r+b") as f:
            f.truncate(1024 * 1024)
        sock.settimeout(10)
        while True:
            try:
                chunk = sock.recv(1 << 20)  # a timeout here is the hang this test is about
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += len(chunk)
        assert received < BIG
    status, _, body = fetch(site, "/just-over-hold.bin")
    assert status == 200 and len(body) == 3000


def test_file_bodies_take_the_path_the_start_up_line_names(site, files):
    """Client editions of Windows (Wine reports one) copy file bodies, since
    TransmitFile runs two at a time system-wide there; Linux hands them to
    sendfile. Either way a whole file and a range arrive byte for byte."""
    line = site.wait_for_line(r"\[helper\] file bodies path=")
    expected = "path=copy reason=client-edition" if IS_WINE else "path=sendfile reason=system-call"
    assert line.endswith("[helper] file bodies " + expected), line
    data = files["big.bin"]
    status, _, body = fetch(site, "/big.bin")
    assert status == 200 and body == data
    status, headers, body = fetch(site, "/big.bin", {"Range": "bytes=4097-9000000"})
    assert status == 206 and body == data[4097:9_000_001]
    # Nothing switched the process over on the way.
    assert not [l for l in site.lines if "copied to connections" in l]
