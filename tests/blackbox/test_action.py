"""/action: hand-off to the plugin through request and response files."""
import json
import re
import shutil
import statistics
import threading
import time

import pytest

from conftest import get, sentinel, wait_until
from plugin_sim import write_atomic


def action(server, query, **kw):
    return get(server, "/action" + query, **kw)


def no_exchange_files(server):
    return not list(server.ipc_dir.glob("req-*")) and not list(server.ipc_dir.glob("resp-*"))


@pytest.mark.parametrize("query", ["", "?type=", "?type=&type=ping", "?Type=ping", "?type=ping;x=1"])
def test_missing_type_is_400_without_log_or_file(server, query):
    r = action(server, query)
    assert r.status == 400 and r.body == b'{"error":"missing type"}\n'
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    sentinel(server)
    assert not any("action" in line for line in server.lines[2:])
    assert not list(server.ipc_dir.glob("req-*"))


def test_answered_action_round_trip(server, plugin):
    plugin.answer_requests("bytes", delay=0.13, body=b'{"ok":true}')
    r = action(server, "?type=hello+world&b=2&a=x")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    ms = int(r.header("X-Roundtrip-Ms"))
    assert ms >= 130
    assert r.body == f'{{"plugin_response":{{"ok":true}},"server_roundtrip_ms":{ms}}}'.encode()
    start = server.wait_for_line(r"\[helper\] action start ")
    assert start.endswith("type=hello world extra=map[a:x b:2]")
    ok = server.wait_for_line(r"\[helper\] action ok ")
    assert re.search(rf"type=hello world id=\d+-\d+ elapsed_ms={ms} resp_bytes=11$", ok)
    assert wait_until(lambda: no_exchange_files(server))


def test_request_file_bytes(server, plugin):
    plugin.answer_requests("bytes", body=b"hello")
    r = action(server, "?type=t&page=2&note=a%26b&B=2&b=1")
    assert r.body.startswith(b'{"plugin_response":hello,')
    req = plugin.requests[0]
    sent = req.parsed["sent_at_ms"]
    assert req.raw == (f'{{"B":2,"action":"t","b":1,"id":"{req.id}","note":"a\\u0026b","page":2,'
                       f'"sent_at_ms":{sent}}}').encode()
    assert abs(sent - time.time() * 1000) < 5000


def test_extra_overrides_base_key_but_real_id_is_awaited(server, plugin):
    plugin.answer_requests("echo")
    r = action(server, "?type=ping&sent_at_ms=5&id=fake")
    assert r.status == 200
    req = plugin.requests[0]
    assert req.parsed["sent_at_ms"] == 5 and req.parsed["id"] == "fake"
    assert re.fullmatch(r"\d+-\d+", req.id)


@pytest.mark.parametrize("in_place", [False, True], ids=["renamed", "in-place"])
def test_empty_response_file_delays_until_content(server, plugin, in_place):
    plugin.answer_requests("bytes", body=b'{"late":1}', empty_first=0.1, in_place=in_place)
    r = action(server, "?type=slow")
    assert r.status == 200 and b'"plugin_response":{"late":1}' in r.body
    assert int(r.header("X-Roundtrip-Ms")) >= 100


@pytest.mark.timing
def test_renamed_answer_is_taken_before_the_next_poll(server, plugin):
    # The poll alone looks every 25 ms, so an answer that lands after the
    # first look waits for the next one; the directory watch notices a rename
    # at once. Generous: a median well below the poll's grid, not a figure,
    # and a busy machine gets three rounds (load only ever adds time, so the
    # poll alone never gets below the grid in any of them).
    plugin.answer_requests("bytes", body=b'{"ok":true}')
    medians = []
    for _ in range(3):
        times = []
        for n in range(20):
            started = time.monotonic()
            r = action(server, f"?type=quick&n={n}")
            times.append((time.monotonic() - started) * 1000)
            assert r.status == 200
        medians.append(statistics.median(times))
        if medians[-1] < 20:
            break
    assert min(medians) < 20, medians
    assert not any("ipc watch unavailable" in line for line in server.lines)


def answer_into(ipc_dir, req_id, body):
    write_atomic(ipc_dir / f"resp-{req_id}.json", body)


def run_in_threads(server, queries):
    results = {}

    def run(key, query):
        results[key] = action(server, query, timeout=60)

    threads = [threading.Thread(target=run, args=item) for item in queries.items()]
    for t in threads:
        t.start()
    return threads, results


def test_two_hundred_waiting_actions_each_get_their_own_answer(server, plugin):
    plugin.answer_requests("silence")
    threads, results = run_in_threads(server, {n: f"?type=many&n={n}" for n in range(200)})
    # Every action waits before the first answer is written.
    for req in plugin.wait_for_requests(200, timeout=60):
        answer_into(server.ipc_dir, req.id, json.dumps({"n": req.parsed["n"], "id": req.id}).encode())
    for t in threads:
        t.join()
    assert sorted(results) == list(range(200))
    for n, r in results.items():
        assert r.status == 200, (n, r.body)
        answer = json.loads(r.body)["plugin_response"]
        assert answer["n"] == n
    assert wait_until(lambda: no_exchange_files(server))


def test_ipc_dir_removed_and_recreated_while_actions_wait(server, plugin):
    plugin.answer_requests("silence")
    threads, results = run_in_threads(server, {n: f"?type=wait&n={n}" for n in range(3)})
    waiting = plugin.wait_for_requests(3)
    shutil.rmtree(server.ipc_dir)
    time.sleep(0.2)  # a few polls find no directory
    server.ipc_dir.mkdir(mode=0o700)
    # The plugin answers the waiting actions into the new directory.
    for req in waiting:
        answer_into(server.ipc_dir, req.id, json.dumps({"late": req.parsed["n"]}).encode())
    for t in threads:
        t.join()
    for n, r in results.items():
        assert r.status == 200 and json.loads(r.body)["plugin_response"] == {"late": n}
    # Later actions are answered as before, by rename and in place.
    for in_place in (False, True):
        plugin.answer_requests("bytes", body=b'{"after":true}', in_place=in_place)
        r = action(server, "?type=after")
        assert r.status == 200 and json.loads(r.body)["plugin_response"] == {"after": True}
    # Said once, however often the watch is tried again.
    time.sleep(1.5)
    r = action(server, "?type=after")
    assert r.status == 200
    lost = [line for line in server.lines if "[helper] ipc watch unavailable: " in line]
    assert len(lost) <= 1, lost
    assert all(line.endswith("; polling every 25ms") for line in lost), lost


def test_ids_count_up_and_concurrent_actions_do_not_mix(server, plugin):
    plugin.answer_requests("bytes", delay=0.05, body=lambda parsed, raw: json.dumps({"n": parsed["n"]}).encode())
    first = action(server, "?type=seq&n=0")
    assert json.loads(first.body)["plugin_response"] == {"n": 0}
    assert plugin.requests[0].id.endswith("-1")
    results = {}

    def run(n):
        results[n] = action(server, f"?type=c&n={n}")

    threads = [threading.Thread(target=run, args=(n,)) for n in range(1, 51)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n, r in results.items():
        assert r.status == 200 and json.loads(r.body)["plugin_response"] == {"n": n}
    counters = sorted(int(req.id.split("-")[1]) for req in plugin.requests)
    assert counters == list(range(1, 52))


def test_missing_ipc_dir_fails_at_once_with_file_error(server):
    shutil.rmtree(server.ipc_dir)
    started = time.monotonic()
    r = action(server, "?type=ping")
    assert time.monotonic() - started < 5
    assert r.status == 504 and r.header("Content-Type") == "application/json"
    body = json.loads(r.body)
    assert body["error"] == "plugin did not respond" and body["elapsed_ms"] < 5000
    line = server.wait_for_line(r"\[helper\] action timeout ")
    assert re.search(rf"type=ping id={body['id']} elapsed_ms=\d+ err=open .*req-{body['id']}\.json\.tmp: ", line)


@pytest.mark.slow
def test_unanswered_action_times_out_after_60s(server, plugin):
    # The plugin answers under another extension and never takes the request: the line says both.
    plugin.answer_requests("silence", on_request=lambda req: plugin.path(f"resp-{req.id}.txt").write_bytes(b"{}"))
    r = action(server, "?type=ping", timeout=120)
    body = json.loads(r.body)
    assert r.status == 504 and body["elapsed_ms"] >= 60000
    assert r.body == f'{{"error":"plugin did not respond","id":"{body["id"]}","elapsed_ms":{body["elapsed_ms"]}}}'.encode()
    line = server.wait_for_line(r"\[helper\] action timeout type=")
    assert line.endswith(f'] action timeout type=ping id={body["id"]} elapsed_ms={body["elapsed_ms"]} '
                         'err=plugin did not respond within 60s'), line
    # After it, what the plugin left: the documented line stays as it was.
    detail = server.wait_for_line(r"\[helper\] action timeout detail ")
    assert server.lines.index(detail) > server.lines.index(line)
    assert detail.endswith(f'] action timeout detail id={body["id"]} req=left near="resp-{body["id"]}.txt"'), detail
    assert not (server.ipc_dir / f"req-{body['id']}.json").exists()
    assert (server.ipc_dir / f"resp-{body['id']}.txt").exists(), "a near miss is left for the operator"
