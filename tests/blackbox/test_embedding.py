"""Who may embed what: thumbnails only in the UI's own pages (or opened by the
user's own hand), never running as the helper, and the web UI only in frames
of its own origin."""
import collections

import pytest

from conftest import Server, expect_refusals, get, raw_exchange, sentinel, wait_until

REFUSED_BODY = b"forbidden: cross-site request\n"
VARY = "Sec-Fetch-Site, Sec-Purpose"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("embedding")
    web = tmp / "web"
    (web / "assets").mkdir(parents=True)
    (web / "index.html").write_bytes(b"<!doctype html><title>ui</title>")
    (web / "assets" / "app-abc123.js").write_bytes(b"console.log(1)")
    s = Server(tmp, web)
    (s.ipc_dir / "thumbs" / "a.jpg").write_bytes(b"\xff\xd8\xff" + b"j" * 97)
    s.refusals = collections.Counter()
    yield s
    # Refusals of one path within a second share a line: they are counted
    # here, once all are in, rather than waited for one by one.
    expect_refusals(s, s.refusals)
    s.stop()


def fetch_metadata(site_, mode=None, dest=None):
    return {"Sec-Fetch-Site": site_, "Sec-Fetch-Mode": mode, "Sec-Fetch-Dest": dest}


# Sec-Fetch-Site, -Mode, -Dest (None: not sent) and whether the request passes.
COMBINATIONS = {
    "no metadata (curl, tools, older browsers)": ((None, None, None), True),
    "the UI's own img": (("same-origin", "no-cors", "image"), True),
    "the UI's own fetch": (("same-origin", "cors", "empty"), True),
    "typed address": (("none", "navigate", "document"), True),
    "link from another site": (("cross-site", "navigate", "document"), False),
    "link from another port": (("same-site", "navigate", "document"), False),
    "img of another site": (("cross-site", "no-cors", "image"), False),
    "img of another port": (("same-site", "no-cors", "image"), False),
    "frame of another site": (("cross-site", "navigate", "iframe"), False),
    "fetch of another site": (("cross-site", "cors", "empty"), False),
    "script of another port": (("same-site", "no-cors", "script"), False),
    "navigation without dest": (("cross-site", "navigate", None), False),
    "site alone": (("cross-site", None, None), False),
    "value in another case": (("Same-Origin", "no-cors", "image"), False),
}

# Path and its status when the request passes.
THUMB_PATHS = [("/thumbs/a.jpg", 200), ("/thumbs/missing.jpg", 404), ("/thumbs/", 200)]


def without_date(r):
    return (r.status, tuple(sorted((k, v) for k, v in r.headers if k.lower() != "date")), r.body)


@pytest.mark.parametrize("headers, passes", COMBINATIONS.values(), ids=COMBINATIONS.keys())
def test_fetch_metadata_on_thumbnails(site, headers, passes):
    site.forget_lines()
    replies = {path: get(site, path, headers=fetch_metadata(*headers)) for path, _ in THUMB_PATHS}
    sentinel(site)

    def served():
        return [line for line in site.lines if "] thumb served " in line and "/sentinel-" not in line]

    if passes:
        for path, status in THUMB_PATHS:
            r = replies[path]
            assert r.status == status, (path, r.status, r.body)
            assert r.header("Cross-Origin-Resource-Policy") == "same-origin", path
            assert r.header("Vary") == VARY, path
            assert r.header("Content-Security-Policy").startswith("sandbox; default-src 'none'"), path
            assert r.header("X-Content-Type-Options") == "nosniff", path
        assert wait_until(lambda: len(served()) == len(THUMB_PATHS)), served()
        return
    # Refused before any lookup: a name that exists, one that does not and
    # the listing get the same reply, and no thumbnail line is logged.
    for path, _ in THUMB_PATHS:
        r = replies[path]
        assert (r.status, r.body) == (403, REFUSED_BODY), (path, r.status, r.body)
        site.refusals[("cross-site", path)] += 1
    shapes = {without_date(r) for r in replies.values()}
    assert len(shapes) == 1, shapes
    assert served() == []


def test_repeated_fetch_site_is_refused(site):
    # A browser sends one; a repeat whose first value passes is a forgery.
    head = (f"GET /thumbs/a.jpg HTTP/1.1\r\nHost: 127.0.0.1:{site.port}\r\nConnection: close\r\n"
            "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n\r\n")
    r = raw_exchange(site, head.encode())
    assert (r.status, r.body) == (403, REFUSED_BODY)
    site.refusals[("cross-site", "/thumbs/a.jpg")] += 1


def test_router_redirect_to_thumbs_is_not_refused(site):
    # It names no file, and the request it leads to is checked in turn.
    r = get(site, "/thumbs", headers=fetch_metadata("cross-site", "no-cors", "image"))
    assert (r.status, r.header("Location")) == (301, "/thumbs/")


def test_foreign_host_is_refused_as_before(site):
    r = get(site, "/thumbs/a.jpg", headers={"Host": "evil.example", **fetch_metadata("same-origin", "no-cors", "image")})
    assert (r.status, r.body) == (403, b"forbidden: host not allowed\n")
    site.refusals[("host", "/thumbs/a.jpg")] += 1


@pytest.mark.parametrize("path, headers, status", [
    ("/", {}, 200),
    ("/assets/app-abc123.js", {}, 200),
    ("/missing.css", {}, 404),
    ("/index.html", {}, 301),
    ("/", {"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 304),
    ("/", fetch_metadata("cross-site", "navigate", "iframe"), 200),  # the browser enforces these
])
def test_web_ui_replies_forbid_frames_of_other_origins(site, path, headers, status):
    r = get(site, path, headers=headers)
    assert r.status == status
    assert r.header("Content-Security-Policy") == "frame-ancestors 'self'"
    assert r.header("X-Frame-Options") == "SAMEORIGIN"
