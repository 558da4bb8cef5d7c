"""What each route takes from a browser: the requests its own web UI sends,
and nothing else. Every shape here is one a browser sends: a page's own
fetch, a typed address, a page of another port or site, a prefetch that a
page of any site may ask the browser for, and an older browser without Fetch
Metadata that names the page in Origin or Referer."""
import collections
import itertools
import re

import pytest

from conftest import RawReader, Server, expect_refusals, sentinel
from plugin_sim import Simulator

OWN = object()  # stands for the helper's own origin, known once it runs

ROUTES = {
    "action": "/action?type=ping",
    "focus": "/focus-lr",
    # Without the upgrade headers: the guard's verdict, then 426 where it passes.
    "socket": "/socket",
    "events": "/events",
    "thumbnail": "/thumbs/a.png",
    "thumbnail listing": "/thumbs/",
    "status": "/status",
    "web UI": "/",
}
GUARDED = {"action", "focus", "socket", "events", "thumbnail", "thumbnail listing"}
ACTING = {"action", "focus", "socket"}

SITES = [None, "same-origin", "none", "same-site", "cross-site"]
PURPOSES = [None, "prefetch", "prefetch;prerender"]
# Without Fetch Metadata: nothing else (curl, scripts), or the page in Origin or Referer.
NAMED_BY = {
    "nothing": {},
    "own Origin": {"Origin": OWN},
    "foreign Origin": {"Origin": "http://evil.test"},
    "own Referer": {"Referer": "own-page"},
    "foreign Referer": {"Referer": "http://evil.test/"},
}


def expected_pass(route, site, purpose, named_by):
    if route not in GUARDED:
        return True
    if purpose is not None:
        return False
    if site is not None:
        return site == "same-origin" or (site == "none" and route not in ACTING)
    return not named_by.startswith("foreign")


CASES = [
    pytest.param(route, site, purpose, named_by, id=f"{route}-{site or 'no-metadata'}-{purpose or 'plain'}-{named_by}")
    for route, site, purpose, named_by in itertools.product(ROUTES, SITES, PURPOSES, NAMED_BY)
    # Browsers that send Fetch Metadata are judged by it; the Origin and
    # Referer rows matter only without it.
    if site is None or named_by == "nothing"
]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("access")
    web = tmp / "web"
    web.mkdir()
    (web / "index.html").write_bytes(b"<!doctype html><title>ui</title>")
    s = Server(tmp, web)
    (s.ipc_dir / "thumbs" / "a.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    plugin = Simulator(s.ipc_dir, create_dir=False)
    plugin.answer_requests("bytes", body=b'{"ok":true}')
    refusals = collections.Counter()
    yield s, plugin, refusals
    plugin.stop()
    # Refusals of one path within a second share a line: they are counted
    # here, once all are in, rather than waited for one by one.
    expect_refusals(s, refusals)
    s.stop()


def request_head(server, path, site, purpose, named_by):
    own = f"http://127.0.0.1:{server.port}"
    fields = {"Host": f"127.0.0.1:{server.port}", "Connection": "close"}
    if site is not None:
        fields["Sec-Fetch-Site"] = site
    if purpose is not None:
        fields["Sec-Purpose"] = purpose
    for name, value in NAMED_BY[named_by].items():
        fields[name] = own if value is OWN else own + "/index.html" if value == "own-page" else value
    return f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"


@pytest.mark.parametrize("route, site_, purpose, named_by", CASES)
def test_route_takes_only_what_its_ui_sends(site, route, site_, purpose, named_by):
    server, plugin, refusals = site
    server.forget_lines()
    handled_before = len(plugin.requests)
    path = ROUTES[route]
    passes = expected_pass(route, site_, purpose, named_by)
    with server.connect() as sock:
        sock.sendall(request_head(server, path, site_, purpose, named_by).encode())
        # The head is enough: the event stream goes on until the client leaves.
        reply = RawReader(sock).read_response(head_request=(route == "events" and passes))
    sentinel(server)
    if not passes:
        assert (reply.status, reply.body) == (403, b"forbidden: cross-site request\n"), (reply.status, reply.body)
        refusals[("cross-site", path.split("?")[0])] += 1
        # The plugin saw nothing, and no file was looked up.
        assert not any(re.search(r"\] (action start|focus-lr marker|thumb served name=/a\.png|thumb served name=/ )", line)
                       for line in server.lines), server.lines
        assert len(plugin.requests) == handled_before
        assert not (server.ipc_dir / "focus-lr-requested").exists()
        return
    assert reply.status == (426 if route == "socket" else 204 if route == "focus" else 200), (reply.status, reply.body)
    if route == "action":
        assert re.fullmatch(rb'\{"plugin_response":\{"ok":true\},"server_roundtrip_ms":\d+\}', reply.body), reply.body
        assert len(plugin.requests) == handled_before + 1
    if route == "focus":
        assert plugin.consume_focus_marker()


def test_older_purpose_header_is_refused_on_acting_routes(site):
    server, plugin, refusals = site
    with server.connect() as sock:
        sock.sendall(f"GET /focus-lr HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nConnection: close\r\n"
                     "Sec-Fetch-Site: same-origin\r\nPurpose: prefetch\r\n\r\n".encode())
        assert RawReader(sock).read_response().status == 403
    refusals[("cross-site", "/focus-lr")] += 1
    sentinel(server)
    assert not (server.ipc_dir / "focus-lr-requested").exists()


@pytest.mark.parametrize("target", ["*", "/status"])
def test_host_guard_covers_every_request_form(site, target):
    server, _, refusals = site
    with server.connect() as sock:
        sock.sendall(f"OPTIONS {target} HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n".encode())
        r = RawReader(sock).read_response()
    assert (r.status, r.body) == (403, b"forbidden: host not allowed\n")
    refusals[("host", target)] += 1
    with server.connect() as sock:
        sock.sendall(f"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nConnection: close\r\n\r\n".encode())
        assert RawReader(sock).read_response().status == 200
