"""Framing, persistent connections, protocol errors, routing and the loopback guard."""
import re

import pytest

from conftest import RawReader, get, raw_exchange, sentinel


@pytest.fixture
def server(shared_server):
    """One helper for the module: no test here needs a fresh process."""
    return shared_server


IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")


def host(server):
    return f"Host: 127.0.0.1:{server.port}\r\n"


def test_keep_alive_and_pipelining(server):
    with server.connect() as sock:
        reader = RawReader(sock)
        sock.sendall(f"GET /status HTTP/1.1\r\n{host(server)}\r\n".encode())
        first = reader.read_response()
        assert first.status == 200 and IMF_FIXDATE.match(first.header("Date"))
        # Two pipelined requests on the same connection are answered in order.
        sock.sendall(f"GET /nope HTTP/1.1\r\n{host(server)}\r\nGET /status HTTP/1.1\r\n{host(server)}\r\n".encode())
        assert reader.read_response().status == 404
        assert reader.read_response().status == 200


def test_http10_keep_alive_only_when_asked(server):
    with server.connect() as sock:
        reader = RawReader(sock)
        sock.sendall(b"GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        r = reader.read_response()
        assert r.header("Connection") == "keep-alive"
        sock.sendall(b"GET /status HTTP/1.0\r\n\r\n")
        assert reader.read_response().status == 200
        assert reader.closed()


def test_request_body_is_consumed_before_next_request(server):
    with server.connect() as sock:
        reader = RawReader(sock)
        sock.sendall(f"POST /status HTTP/1.1\r\n{host(server)}Content-Length: 11\r\n\r\nhello world".encode()
                     + f"POST /status HTTP/1.1\r\n{host(server)}Transfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n0\r\n\r\n".encode()
                     + f"GET /status HTTP/1.1\r\n{host(server)}\r\n".encode())
        for _ in range(3):
            assert reader.read_response().status == 200


def test_connection_close_is_honoured(server):
    with server.connect() as sock:
        reader = RawReader(sock)
        sock.sendall(f"GET /status HTTP/1.1\r\n{host(server)}Connection: close\r\n\r\n".encode())
        r = reader.read_response()
        assert r.header("Connection") == "close"
        assert reader.closed()


def test_oversized_head_gets_431_and_close(server):
    with server.connect() as sock:
        reader = RawReader(sock)
        big = "X-Big: " + "a" * (1100 * 1024) + "\r\n"
        try:
            sock.sendall(f"GET /status HTTP/1.1\r\n{host(server)}{big}\r\n".encode())
        except ConnectionError:
            pass
        r = reader.read_response()
        assert r.status == 431
        assert r.body.startswith(b"431 Request Header Fields Too Large")
        assert reader.closed()


@pytest.mark.parametrize("data, status", [
    (b"garbage\r\n\r\n", 400),
    (b"GET /status HTTP/1.1\r\n\r\n", 400),  # no Host
    (b"GET /status HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400),
    (b"GET /status HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n", 400),
    (b"GET /status HTTP/2.0\r\nHost: localhost\r\n\r\n", 505),
    (b"GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
    (b"GET status HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),  # neither a path nor a URL
])
def test_malformed_requests_are_answered_by_the_server(server, data, status):
    with server.connect() as sock:
        sock.sendall(data)
        reader = RawReader(sock)
        r = reader.read_response()
        assert r.status == status
        if status == 400:
            assert r.body.startswith(b"400 Bad Request")
        assert reader.closed()


def test_options_star_and_other_star(server):
    r = raw_exchange(server, f"OPTIONS * HTTP/1.1\r\n{host(server)}\r\n".encode())
    assert r.status == 200 and r.header("Content-Length") == "0"
    r = raw_exchange(server, f"GET * HTTP/1.1\r\n{host(server)}\r\n".encode())
    assert r.status == 400 and r.body == b"" and r.header("Connection") == "close"


@pytest.mark.parametrize("target, location", [
    ("/thumbs", "/thumbs/"),
    ("/thumbs?x=1", "/thumbs/?x=1"),
    ("//status", "/status"),
    ("/a/../status", "/status"),
])
def test_router_redirects(server, target, location):
    r = get(server, target)
    assert r.status == 301 and r.reason == "Moved Permanently"
    assert r.header("Location") == location
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert r.body == f'<a href="{location}">Moved Permanently</a>.\n\n'.encode()
    assert not r.has("Cache-Control")


def test_redirect_for_other_methods_has_no_body(server):
    r = get(server, "//status", method="POST")
    assert r.status == 301 and r.header("Location") == "/status"
    assert not r.has("Content-Type") and r.body == b""


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_methods_reach_the_same_routes(server, method):
    r = get(server, "/status", method=method)
    assert r.status == 200 and r.body.startswith(b'{"plugin_alive":')


def test_large_reply_is_chunked_for_11_and_close_delimited_for_10(server):
    names = [f"file-{i:04d}-{'x' * 40}.txt" for i in range(60)]
    for n in names:
        (server.web_root / "d").mkdir(exist_ok=True)
        (server.web_root / "d" / n).write_text("x")
    r11 = get(server, "/d/")
    assert r11.header("Transfer-Encoding") == "chunked" and not r11.has("Content-Length")
    r10 = get(server, "/d/", version="1.0", headers={"Connection": None})
    assert not r10.has("Transfer-Encoding") and not r10.has("Content-Length")
    assert r10.body == r11.body and len(r11.body) > 2048


# ---- the loopback guard -------------------------------------------------------

def test_foreign_host_is_refused_before_routing(server):
    r = get(server, "//status", headers={"Host": "evil.example:9417"})
    assert r.status == 403 and r.body == b"forbidden: host not allowed\n"
    assert b"evil" not in r.body
    server.wait_for_line(r"\[helper\] request refused reason=host method=GET path=//status$")


def test_absolute_form_target_naming_another_host_is_refused(server):
    r = raw_exchange(server, f"GET http://evil.example/status HTTP/1.1\r\n{host(server)}\r\n".encode())
    assert r.status == 403


@pytest.mark.parametrize("hostname", ["localhost", "127.0.0.1", "[::1]", "LOCALHOST."])
def test_loopback_names_are_allowed(server, hostname):
    assert get(server, "/status", headers={"Host": f"{hostname}:{server.port}"}).status == 200


def test_http10_without_host_is_allowed(server):
    r = raw_exchange(server, b"GET /status HTTP/1.0\r\n\r\n")
    assert r.status == 200


@pytest.mark.parametrize("path", ["/action?type=ping&secret=1", "/focus-lr"])
def test_cross_site_requests_to_side_effect_paths_are_refused(server, path):
    r = get(server, path, headers={"Sec-Fetch-Site": "cross-site"})
    assert r.status == 403 and r.body == b"forbidden: cross-site request\n"
    line = server.wait_for_line(r"request refused reason=cross-site")
    assert line.endswith(f"method=GET path={path.split('?')[0]}")
    sentinel(server)
    assert not list(server.ipc_dir.glob("req-*")) and not (server.ipc_dir / "focus-lr-requested").exists()


def test_null_origin_is_refused_and_own_origin_allowed(server):
    assert get(server, "/focus-lr", headers={"Origin": "null"}).status == 403
    own = f"http://127.0.0.1:{server.port}"
    assert get(server, "/focus-lr", headers={"Origin": own}).status == 204


def test_expect_100_continue_gets_the_reply_without_waiting_for_the_body(server):
    with server.connect() as sock:
        sock.sendall(f"POST /status HTTP/1.1\r\n{host(server)}Expect: 100-continue\r\n"
                     "Content-Length: 5\r\n\r\n".encode())
        reader = RawReader(sock)
        r = reader.read_response()
        assert r.status == 200 and r.header("Connection") == "close"
        assert reader.closed()
