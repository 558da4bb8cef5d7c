"""Thumbnails: files from the IPC directory's thumbs folder, one log line per request."""
import re
import threading
import time

import pytest

from conftest import Server, get

LINE = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[helper\] thumb served "


@pytest.fixture(scope="module")
def thumbs_server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("thumbs")
    web = tmp / "web"
    web.mkdir()
    s = Server(tmp, web)
    thumbs = s.ipc_dir / "thumbs"
    (thumbs / "a.jpg").write_bytes(b"\xff\xd8\xff" + b"j" * 997)
    (thumbs / "a b.jpg").write_bytes(b"spaced")
    (thumbs / "big.jpg").write_bytes(bytes(range(256)) * 40)
    yield s
    s.stop()


def thumb_lines(server, before=0):
    """The access-log lines after the first `before`, without the sentinels."""
    lines = [line for line in server.lines if "] thumb served " in line]
    return [line for line in lines[before:] if " name=/sentinel-" not in line]


def line_count(server):
    return len([line for line in server.lines if "] thumb served " in line])


def wait_lines(server, before, count):
    """The new lines once there are `count` of them, or what came within the wait."""
    deadline = time.monotonic() + 30
    while len(thumb_lines(server, before)) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return thumb_lines(server, before)


def served(server, target, expect=1, **kwargs):
    """Sends one request and returns the reply and the log lines it caused.

    A sentinel request afterwards shows that lines of the request itself had
    their chance to appear; the expected ones are waited for in any case."""
    before = line_count(server)
    r = get(server, target, **kwargs)
    marker = f"/sentinel-{before}.jpg"
    get(server, "/thumbs" + marker)
    server.wait_for_line(re.escape(f"name={marker} "))
    return r, wait_lines(server, before, expect)


def assert_line(lines, name, status, nbytes):
    assert len(lines) == 1, lines
    assert re.match(LINE + re.escape(f"name={name} status={status} bytes={nbytes} dur_ms=") + r"\d+$", lines[0]), lines


def test_existing_thumbnail(thumbs_server):
    r, lines = served(thumbs_server, "/thumbs/a.jpg")
    assert r.status == 200
    assert r.header("Content-Type") == "image/jpeg"
    assert r.header("Last-Modified") and r.header("Accept-Ranges") == "bytes"
    assert r.header("Content-Length") == "1000"
    assert not r.has("Cache-Control")
    assert_line(lines, "/a.jpg", 200, 1000)


@pytest.mark.parametrize("target, kwargs, name, status, nbytes", [
    ("/thumbs/missing.png", {}, "/missing.png", 404, 19),
    ("/thumbs/a.jpg", {"method": "HEAD"}, "/a.jpg", 200, 0),
    ("/thumbs/index.html", {}, "/index.html", 301, 0),
    ("/thumbs/a%20b.jpg", {}, "/a b.jpg", 200, 6),
    ("/thumbs/%61.jpg", {}, "/a.jpg", 200, 1000),
    ("/thumbs/big.jpg", {"headers": {"Range": "bytes=0-99"}}, "/big.jpg", 206, 100),
    ("/thumbs/con.jpg", {}, "/con.jpg", 404, 19),
])
def test_logged_replies(thumbs_server, target, kwargs, name, status, nbytes):
    r, lines = served(thumbs_server, target, **kwargs)
    assert r.status == status
    assert_line(lines, name, status, nbytes)


def test_index_redirect_points_back_into_thumbs(thumbs_server):
    r, _ = served(thumbs_server, "/thumbs/index.html")
    assert r.header("Location") == "./" and not r.has("Cache-Control")


def test_not_modified_is_logged(thumbs_server):
    # Through served(), so that this request's line is in before the next one counts.
    stamp = served(thumbs_server, "/thumbs/a.jpg")[0].header("Last-Modified")
    r, lines = served(thumbs_server, "/thumbs/a.jpg", headers={"If-Modified-Since": stamp})
    assert r.status == 304 and r.body == b""
    assert_line(lines, "/a.jpg", 304, 0)


def test_listing_is_logged_with_its_length(thumbs_server):
    r, lines = served(thumbs_server, "/thumbs/")
    assert r.status == 200 and b'<a href="a%20b.jpg">a b.jpg</a>' in r.body
    assert_line(lines, "/", 200, len(r.body))


@pytest.mark.parametrize("target, status, location", [
    ("/thumbs", 301, "/thumbs/"),      # the router's redirect
    ("/thumb%73/a.jpg", 404, None),    # an encoded prefix character
])
def test_not_logged(thumbs_server, target, status, location):
    r, lines = served(thumbs_server, target, expect=0)
    assert r.status == status and r.header("Location") == location
    assert lines == []


def test_concurrent_requests_log_whole_lines(thumbs_server):
    before = line_count(thumbs_server)
    results = []
    threads = [threading.Thread(target=lambda: results.append(get(thumbs_server, "/thumbs/big.jpg")))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r in results] == [200, 200]
    lines = wait_lines(thumbs_server, before, 2)
    assert len(lines) == 2, lines
    for line in lines:
        assert re.match(LINE + r"name=/big\.jpg status=200 bytes=10240 dur_ms=\d+$", line), lines
