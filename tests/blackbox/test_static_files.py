"""Web UI files: the static file handler behind the real server, with the cache policy."""
import hashlib
import os
import re

import pytest

from conftest import IS_WINE, RawReader, Server, get

IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")
IMMUTABLE = "public, max-age=31536000, immutable"
HUNDRED = b"".join(b"X%03dXXXXX\n" % (i * 10) for i in range(10))  # blocks that name their offset
MODIFIED = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """One helper over a web root that holds every fixture file of this module."""
    tmp = tmp_path_factory.mktemp("static")
    web = tmp / "web"
    files = {
        "index.html": b"<!doctype html><title>ui</title>",
        "app.js": b"console.log('app');\n",
        "assets/app-abc123.js": b"hashed();\n",
        "docs/b.txt": b"b",
        "docs/a&b.txt": b"a",
        "docs/sub/x.txt": b"x",
        "hundred.txt": HUNDRED,
        "empty.txt": b"",
        "README": b"Plain words, nothing binary.\n",
        "blob.bin": bytes(range(256)) * 4,
        "binary.txt": bytes(range(256)),
        "words.mp3": b"these are words, not sound\n",
        "caf\u00e9/m\u00e9nu \u20ac.txt": b"menu",
    }
    for name, data in files.items():
        path = web / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    os.utime(web / "hundred.txt", (MODIFIED, MODIFIED))
    os.utime(web / "app.js", (MODIFIED, MODIFIED))
    s = Server(tmp, web)
    yield s
    s.stop()


def test_root_serves_index_html(site):
    r = get(site, "/")
    assert r.status == 200
    assert r.body == b"<!doctype html><title>ui</title>"
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert IMF_FIXDATE.match(r.header("Last-Modified"))
    assert r.header("Accept-Ranges") == "bytes"
    assert r.header("Content-Length") == str(len(r.body))
    assert r.header("Cache-Control") == "no-cache"


@pytest.mark.parametrize("target, location", [
    ("/index.html", "./"),
    ("/index.html?x=1", "./?x=1"),
    ("/docs", "docs/"),
    ("/docs?a=1", "docs/?a=1"),
    ("/app.js/", "../app.js"),
])
def test_local_redirects(site, target, location):
    r = get(site, target)
    assert r.status == 301
    assert r.header("Location") == location
    assert r.header("Cache-Control") == "no-cache"
    assert not r.has("Content-Type") and r.body == b""


def test_directory_listing(site):
    r = get(site, "/docs/")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert r.body == (b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'
                      b'<a href="a&b.txt">a&amp;b.txt</a>\n<a href="b.txt">b.txt</a>\n<a href="sub/">sub/</a>\n'
                      b'</pre>\n')


def test_file_revalidation(site):
    first = get(site, "/app.js")
    assert first.header("Last-Modified") == "Sun, 06 Nov 1994 08:49:37 GMT"
    r = get(site, "/app.js", headers={"If-Modified-Since": first.header("Last-Modified")})
    assert r.status == 304 and r.body == b""
    assert not r.has("Content-Type") and not r.has("Content-Length")
    assert r.header("Last-Modified") == first.header("Last-Modified")
    assert r.header("Cache-Control") == "no-cache"
    post = get(site, "/app.js", method="POST", headers={"If-Modified-Since": first.header("Last-Modified")})
    assert post.status == 200 and post.body == first.body


def test_listing_revalidation_follows_the_directory_date(site):
    first = get(site, "/docs/")
    stamp = first.header("Last-Modified")
    assert get(site, "/docs/", headers={"If-Modified-Since": stamp}).status == 304
    older = get(site, "/docs/", headers={"If-Modified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"})
    assert older.status == 200 and older.body == first.body


def test_hashed_asset_cache_policy(site):
    r = get(site, "/assets/app-abc123.js")
    assert r.status == 200 and r.header("Cache-Control") == IMMUTABLE
    missing = get(site, "/assets/gone-abc123.js")
    assert missing.status == 404 and missing.header("Cache-Control") == IMMUTABLE
    assert get(site, "/assets/app-abc12.js").header("Cache-Control") == "no-cache"


# The device names would open consoles and ports on Windows; the colon would
# name a drive or a stream; the encoded backslash a separator.
@pytest.mark.parametrize("target", ["/con.png", "/a:b", "/x%5Cy", "/..%5Capp.js", "/nul", "/COM1.txt",
                                    "/lpt%C2%B9", "/conin$", "/docs/aux%20.txt", "/index.html%00.js"])
def test_refused_names_are_not_found(site, target):
    r = get(site, target)
    assert r.status == 404
    assert r.body == b"404 page not found\n"
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("Cache-Control") == "no-cache"


def test_missing_web_root_is_not_found_with_no_cache(tmp_path):
    s = Server(tmp_path, tmp_path / "no-such-web")
    try:
        r = get(s, "/")
        assert r.status == 404 and r.body == b"404 page not found\n"
        assert r.header("Cache-Control") == "no-cache"
    finally:
        s.stop()


@pytest.mark.parametrize("range_, status, content_range, body", [
    ("bytes=0-9", 206, "bytes 0-9/100", HUNDRED[:10]),
    ("bytes=-10", 206, "bytes 90-99/100", HUNDRED[90:]),
    ("bytes=0-99,0-99", 200, None, HUNDRED),
    ("bytes=100-", 416, "bytes */100", b"invalid range: failed to overlap\n"),
    ("bytes=x", 416, None, b"invalid range\n"),
])
def test_single_ranges(site, range_, status, content_range, body):
    r = get(site, "/hundred.txt", headers={"Range": range_})
    assert r.status == status
    assert r.header("Content-Range") == content_range
    assert r.body == body


def test_multipart_ranges(site):
    r = get(site, "/hundred.txt", headers={"Range": "bytes=0-9,5-14"})
    assert r.status == 206
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r.header("Content-Type"))
    assert m
    b = m.group(1).encode()
    part = b"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    assert r.body == (b"--" + b + b"\r\nContent-Range: bytes 0-9/100" + part + HUNDRED[0:10] +
                      b"\r\n--" + b + b"\r\nContent-Range: bytes 5-14/100" + part + HUNDRED[5:15] +
                      b"\r\n--" + b + b"--\r\n")
    assert r.header("Content-Length") == str(len(r.body))


def test_range_on_empty_file_and_if_range(site):
    empty = get(site, "/empty.txt", headers={"Range": "bytes=0-9"})
    assert empty.status == 200 and empty.body == b""
    tagged = get(site, "/hundred.txt", headers={"Range": "bytes=0-9", "If-Range": '"abc"'})
    assert tagged.status == 200 and tagged.body == HUNDRED
    dated = get(site, "/hundred.txt", headers={"Range": "bytes=0-9", "If-Range": "Sun, 06 Nov 1994 08:49:37 GMT"})
    assert dated.status == 206 and dated.body == HUNDRED[:10]


def test_head_has_get_headers_and_no_body(site):
    with site.connect() as sock:
        reader = RawReader(sock)
        host = f"Host: 127.0.0.1:{site.port}\r\n"
        sock.sendall(f"HEAD /app.js HTTP/1.1\r\n{host}\r\nGET /app.js HTTP/1.1\r\n{host}\r\n".encode())
        head = reader.read_response(head_request=True)
        after = reader.read_response()  # parses only if HEAD sent no body
    assert head.status == 200 and after.status == 200
    names = lambda r: {k.lower(): v for k, v in r.headers if k.lower() != "date"}
    assert names(head) == names(after)
    assert head.header("Content-Length") == str(len(after.body))


@pytest.mark.parametrize("target, content_type", [
    ("/README", "text/plain; charset=utf-8"),
    ("/blob.bin", "application/octet-stream"),
])
def test_types_sniffed_without_an_extension_type(site, target, content_type):
    assert get(site, target).header("Content-Type") == content_type


# Windows adds the registry's registrations to the built-in table: there .txt
# and .mp3 have types of their own; elsewhere their content is sniffed.
@pytest.mark.parametrize("target, wine_type, native_type", [
    ("/binary.txt", "text/plain; charset=utf-8", "application/octet-stream"),
    ("/words.mp3", "audio/mpeg", "text/plain; charset=utf-8"),
])
def test_system_registered_types(site, target, wine_type, native_type):
    assert get(site, target).header("Content-Type") == (wine_type if IS_WINE else native_type)


def test_non_ascii_names(site):
    r = get(site, "/caf%C3%A9/m%C3%A9nu%20%E2%82%AC.txt")
    assert r.status == 200 and r.body == b"menu"
    listing = get(site, "/caf%C3%A9/")
    assert b'<a href="m%C3%A9nu%20%E2%82%AC.txt">m\xc3\xa9nu \xe2\x82\xac.txt</a>' in listing.body


def test_large_file_is_streamed_whole(site):
    data = hashlib.sha256(b"seed").digest() * (16 * 1024 * 1024 // 32)
    (site.web_root / "big.bin").write_bytes(data)
    r = get(site, "/big.bin")
    assert r.status == 200
    assert r.header("Content-Length") == str(16 * 1024 * 1024)
    assert not r.has("Transfer-Encoding")
    assert hashlib.sha256(r.body).digest() == hashlib.sha256(data).digest()
