"""/status reads the plugin's files; /focus-lr places the focus marker."""
import json
import shutil
import time

import pytest

from conftest import get


@pytest.fixture
def server(shared_server):
    """One helper for the module: no test here needs a fresh process."""
    return shared_server


DEFAULT_BODY = (b'{"plugin_alive":false,"heartbeat_age_ms":0,"stale_threshold_ms":3000,"close_requested":false,'
                b'"prefetch_state":"unknown","color_scheme":"","show_metadata":true,"settings_generation":0}')


def status(server, **kw):
    r = get(server, "/status", **kw)
    assert r.status == 200
    assert r.header("Content-Type") == "application/json" and r.header("Cache-Control") == "no-store"
    return r


def test_default_body_without_plugin_files(server):
    assert status(server).body == DEFAULT_BODY
    assert get(server, "/status?x=1", method="POST", body=b"a=b").body == DEFAULT_BODY


def test_fresh_heartbeat_and_settings(server, plugin):
    plugin.write_heartbeat(ts_ms=int(time.time() * 1000) - 500, prefetch_state="ready", color_scheme="dark",
                           show_metadata=False, settings_generation=7)
    body = json.loads(status(server).body)
    assert body["plugin_alive"] is True and 400 <= body["heartbeat_age_ms"] < 3000
    assert (body["prefetch_state"], body["color_scheme"], body["show_metadata"], body["settings_generation"]) == \
        ("ready", "dark", False, 7)


@pytest.mark.parametrize("raw", [b'{"ts_ms":"1715190378123"}', b'{"ts_ms":1715190378123.0}', b"\xef\xbb\xbf{}", b""])
def test_unusable_heartbeat_is_not_alive_with_age_0(server, plugin, raw):
    plugin.write_heartbeat_raw(raw)
    body = json.loads(status(server).body)
    assert body["plugin_alive"] is False and body["heartbeat_age_ms"] == 0


def test_heartbeat_without_ts_ms_ages_from_the_epoch(server, plugin):
    plugin.write_heartbeat_raw(b'{"color_scheme":"light"}')
    body = json.loads(status(server).body)
    assert body["plugin_alive"] is False
    assert abs(body["heartbeat_age_ms"] - time.time() * 1000) < 5000
    assert body["color_scheme"] == "light"


def test_escaping_of_settings_texts(server, plugin):
    plugin.write_heartbeat_raw('{"prefetch_state":"a\\"b\\\\c\\td\\u0007é\\ud83d\\ude00","color_scheme":"\\u2028"}'
                               .encode())
    body = status(server).body
    assert b'"prefetch_state":"a\\"b\\\\c\\td\\u0007\xc3\xa9\xf0\x9f\x98\x80"' in body
    assert b'"color_scheme":"\\u2028"' in body


@pytest.mark.parametrize("make", ["file", "dir"])
def test_close_marker(server, make):
    marker = server.ipc_dir / "close-requested"
    marker.mkdir() if make == "dir" else marker.write_bytes(b"")
    assert json.loads(status(server).body)["close_requested"] is True
    assert json.loads(status(server).body)["close_requested"] is True


def test_focus_places_empty_marker(server):
    for method in ("GET", "POST"):
        r = get(server, "/focus-lr?x=1", method=method, body=b"data" if method == "POST" else b"")
        assert r.status == 204 and r.body == b""
        assert not r.has("Content-Type") and not r.has("Content-Length")
    marker = server.ipc_dir / "focus-lr-requested"
    assert marker.is_file() and marker.read_bytes() == b""
    assert not (server.ipc_dir / "focus-lr-requested.tmp").exists()
    server.wait_for_line(r"\[helper\] focus-lr marker written \(browser sendBeacon\)$")


def test_focus_rename_failure_onto_directory(server):
    (server.ipc_dir / "focus-lr-requested").mkdir()
    r = get(server, "/focus-lr")
    assert r.status == 500 and r.body == b'{"error":"marker rename failed"}\n'
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    server.wait_for_line(r"\[helper\] focus-lr marker rename failed: rename ")
    assert not (server.ipc_dir / "focus-lr-requested.tmp").exists()


def test_focus_write_failure_without_ipc_dir(server):
    shutil.rmtree(server.ipc_dir)
    r = get(server, "/focus-lr")
    assert r.status == 500 and r.body == b'{"error":"marker write failed"}\n'
    line = server.wait_for_line(r"\[helper\] focus-lr marker write failed: ")
    assert "focus-lr-requested.tmp" in line
    assert not server.ipc_dir.exists()
