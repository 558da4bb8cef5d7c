"""Requests shaped to slip past the checks: repeated guard headers on the
paths that change something, and names that try to break a log line."""
import re
import time

import pytest

from conftest import get, raw_exchange


@pytest.fixture
def server(shared_server):
    """One helper for the module: no test here needs a fresh process."""
    return shared_server


SAME_ORIGIN = object()  # stands for the server's own origin, known once it runs


def with_headers(server, path, fields):
    """GET with header fields in the given order, repeats allowed."""
    own = f"http://127.0.0.1:{server.port}"
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nConnection: close\r\n"
    head += "".join(f"{k}: {own if v is SAME_ORIGIN else v}\r\n" for k, v in fields)
    return raw_exchange(server, head.encode("latin-1") + b"\r\n")


REPEATS = {
    "origin same then foreign": [("Origin", SAME_ORIGIN), ("Origin", "http://evil.example")],
    "origin twice the same": [("Origin", SAME_ORIGIN), ("Origin", SAME_ORIGIN)],
    "fetch site twice": [("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Site", "cross-site")],
    "one fetch site, two origins": [("Sec-Fetch-Site", "same-origin"), ("Origin", SAME_ORIGIN),
                                    ("Origin", "http://evil.example")],
}


@pytest.mark.parametrize("fields", REPEATS.values(), ids=REPEATS.keys())
def test_repeated_guard_headers_refuse_focus(server, fields):
    r = with_headers(server, "/focus-lr", fields)
    assert (r.status, r.body) == (403, b"forbidden: cross-site request\n")
    server.wait_for_line(r"\[helper\] request refused reason=cross-site method=GET path=/focus-lr$")
    assert not (server.ipc_dir / "focus-lr-requested").exists()
    assert not (server.ipc_dir / "focus-lr-requested.tmp").exists()


def test_repeated_origin_refuses_action(server):
    r = with_headers(server, "/action?type=ping", REPEATS["origin same then foreign"])
    assert (r.status, r.body) == (403, b"forbidden: cross-site request\n")
    server.wait_for_line(r"\[helper\] request refused reason=cross-site method=GET path=/action$")
    assert not any("action start" in line for line in server.lines)
    assert not list(server.ipc_dir.glob("req-*"))


def test_single_same_origin_still_allowed(server):
    # The control for the cases above: one Origin of the server's own is fine.
    r = with_headers(server, "/focus-lr", [("Origin", SAME_ORIGIN), ("Sec-Fetch-Site", "same-origin")])
    assert r.status == 204, (r.status, r.body)
    assert (server.ipc_dir / "focus-lr-requested").exists()


def test_log_line_escapes_line_breaking_characters(server):
    # C1 NEL, LINE SEPARATOR and a line feed in a thumbnail name, as the
    # access log sees it once decoded. The status does not matter here
    # (Windows refuses such a name outright).
    r = get(server, "/thumbs/a%C2%85b%E2%80%A8c%E2%80%A9d%0Ae%C3%A9.jpg")
    name = "/a\\u0085b\\u2028c\\u2029d\\ne\u00e9.jpg"
    line = server.wait_for_line(r"\] thumb served name=/a")
    expected = f"[helper] thumb served name={name} status={r.status} bytes={len(r.body)} dur_ms="
    assert re.search(re.escape(expected) + r"\d+$", line), line


@pytest.mark.parametrize("prefix", ["", "/thumbs"])
def test_very_long_paths_are_answered_at_once(server, prefix):
    # 60 KB of leading parts that do not exist: one lookup decides, however
    # deep the path goes. The bound only tells a hang from an answer; the
    # old walk took minutes here.
    started = time.monotonic()
    r = get(server, prefix + "/a" * 30000, timeout=30)
    assert r.status in (404, 500), (r.status, r.body)
    assert time.monotonic() - started < 15
    assert get(server, "/status").status == 200
