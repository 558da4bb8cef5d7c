"""/socket: one WebSocket per tab carrying the live status, actions and
focus; the same paths as /events, /action and /focus-lr, behind the same
guard."""
import concurrent.futures
import json
import re
import resource
import socket
import struct
import time

import pytest

from conftest import IS_WINE, Server, get, raw_exchange, sentinel, wait_until
from plugin_sim import Simulator, write_atomic
from ws_client import BINARY, CLOSE, Closed, Refused, WebSocket


@pytest.fixture
def server(shared_server):
    """One helper for the module: every socket ends with its test."""
    return shared_server


@pytest.fixture
def open_socket(server):
    """Opens sockets that have read hello and the first status; all are
    closed, and seen closed by the helper, at the end of the test."""
    sockets = []

    def start(**kw):
        ws = WebSocket(server.port, **kw)
        sockets.append(ws)
        ws.hello = ws.recv_json()
        ws.first_status = ws.recv_json()
        return ws

    yield start
    closed_before = sum("] socket closed " in line for line in server.lines)
    for ws in sockets:
        ws.close()
    # The next test's caps start empty: sockets, and the actions waiting,
    # which their sockets' closing withdraws.
    assert wait_until(lambda: sum("] socket closed " in line for line in server.lines) >= closed_before + len(
        [ws for ws in sockets if not getattr(ws, "seen_closed", False)]))
    assert wait_until(lambda: not list(server.ipc_dir.glob("req-*.json")))


def without_age(body):
    return {k: v for k, v in body.items() if k != "heartbeat_age_ms"}


def events_run_id(server):
    """The id: /events sends with its first message."""
    with server.connect() as sock:
        sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
        data = b""
        while b"\nid: " not in data or not data.split(b"\nid: ", 1)[1].count(b"\n"):
            data += sock.recv(4096)
        return data.split(b"\nid: ", 1)[1].split(b"\n", 1)[0].decode()


def test_hello_then_the_status_at_once(server, plugin, open_socket):
    plugin.write_heartbeat(color_scheme="light", prefetch_state="ready", settings_generation=7)
    ws = open_socket()
    assert ws.headers["server"] == "helper"
    assert ws.hello == {"type": "hello", "run": events_run_id(server), "keepalive_ms": 10000, "max_in_flight": 128}
    assert re.fullmatch(r"\d+-\d+", ws.hello["run"])
    assert ws.first_status["type"] == "status" and list(ws.first_status) == ["type", "status"]
    status = json.loads(get(server, "/status").body)
    assert list(ws.first_status["status"]) == list(status)
    assert without_age(ws.first_status["status"]) == without_age(status)
    assert ws.first_status["status"]["plugin_alive"] is True
    server.wait_for_line(r"\[helper\] socket opened open=1$")


def test_a_status_change_is_pushed(server, plugin, open_socket):
    plugin.write_heartbeat(color_scheme="light")
    ws = open_socket()
    plugin.write_heartbeat(color_scheme="dark", settings_generation=3)
    pushed = ws.recv_type("status")["status"]
    assert pushed["color_scheme"] == "dark" and pushed["settings_generation"] == 3
    plugin.remove_heartbeat()
    assert ws.recv_type("status")["status"]["plugin_alive"] is False


def test_actions_in_flight_are_answered_out_of_order_each_to_its_own_id(server, plugin, open_socket):
    plugin.answer_requests("silence")
    ws = open_socket()
    for n in (1, 2, 3):
        ws.send_json({"type": "action", "id": f"job {n}", "query": f"type=export&n={n}&note=a%26b"})
    requests = plugin.wait_for_requests(3)
    # The same request file as /action writes.
    assert sorted(r.parsed["n"] for r in requests) == [1, 2, 3]
    assert all(r.parsed["action"] == "export" and r.parsed["note"] == "a&b" for r in requests)
    by_n = {r.parsed["n"]: r for r in requests}
    for n in (3, 1, 2):
        write_atomic(server.ipc_dir / f"resp-{by_n[n].id}.json", json.dumps({"done": n}, separators=(",", ":")).encode())
        reply = ws.recv_type("reply")
        assert reply["id"] == f"job {n}" and reply["status"] == 200
        assert reply["plugin_response"] == {"done": n}
        assert isinstance(reply["server_roundtrip_ms"], int)
    for n in (1, 2, 3):
        server.wait_for_line(rf"\[helper\] action ok type=export id={re.escape(by_n[n].id)} elapsed_ms=\d+ resp_bytes=10$")
    assert wait_until(lambda: not list(server.ipc_dir.glob("req-*")) and not list(server.ipc_dir.glob("resp-*")))


@pytest.mark.parametrize("answer, member, value", [
    (b'{"a":[1,2]} ', "plugin_response", {"a": [1, 2]}),
    (b"plain words, not JSON", "plugin_text", "plain words, not JSON"),
    (b'{"a":1}{"b":2}', "plugin_text", '{"a":1}{"b":2}'),
    (b'\xef\xbb\xbf{"bom":true}', "plugin_text", '\ufeff{"bom":true}'),
    (b'<tag a="1"> & \xe2\x80\xa8', "plugin_text", '<tag a="1"> & \u2028'),
    (b"\xff\x00binary\x80", "plugin_base64", "/wBiaW5hcnmA"),
], ids=["json", "text", "two-values", "bom", "html-and-separator", "not-utf8"])
def test_the_plugin_answer_arrives_intact(server, plugin, open_socket, answer, member, value):
    plugin.answer_requests("bytes", body=answer)
    ws = open_socket()
    ws.send_json({"type": "action", "id": "1", "query": "type=get"})
    reply = ws.recv_type("reply")
    assert reply["status"] == 200 and reply[member] == value
    assert not {"plugin_response", "plugin_text", "plugin_base64"} - {member} & set(reply)
    if member != "plugin_response":
        server.wait_for_line(r"\[helper\] action answer not JSON type=get ")


@pytest.mark.parametrize("query", ["", "type=", "Type=ping", "a=1"])
def test_an_action_without_a_type_gets_the_400_of_action(server, plugin, open_socket, query):
    plugin.answer_requests("echo")
    ws = open_socket()
    ws.send_json({"type": "action", "id": "x", "query": query})
    assert ws.recv_type("reply") == {"type": "reply", "id": "x", "status": 400, "body": {"error": "missing type"}}
    sentinel(server)
    assert not any("] action " in line for line in server.lines)
    assert plugin.requests == []


@pytest.mark.parametrize("frame, error", [
    ("nope", r"^not JSON: "),
    ("[1,2]", r"^not a JSON object: the message is an array$"),
    ('{"type":"focus"}', r"^missing id$"),
    ('{"type":"focus","id":""}', r"^missing id$"),
    ('{"type":"focus","id":"' + "x" * 65 + '"}', r"^id must be 1 to 64 printable ASCII characters$"),
    ('{"type":"focus","id":"tab\\there"}', r"^id must be 1 to 64 printable ASCII characters$"),
    ('{"type":"focus","id":7}', r"cannot store the number 7 in field id"),
], ids=["not-json", "array", "no-id", "empty-id", "long-id", "control-in-id", "number-id"])
def test_a_message_without_a_usable_id_gets_an_error_and_the_socket_stays(server, open_socket, frame, error):
    ws = open_socket()
    ws.send_text(frame)
    message = ws.recv_type("error")
    assert "id" not in message and re.search(error, message["error"]), message
    ws.send_json({"type": "focus", "id": "after"})
    assert ws.recv_type("reply") == {"type": "reply", "id": "after", "status": 204}


def test_messages_the_server_cannot_take_name_their_id(server, open_socket):
    ws = open_socket()
    ws.send_json({"type": "export", "id": "a"})
    assert ws.recv_type("error") == {"type": "error", "id": "a", "error": 'unknown type "export": action or focus'}
    ws.send_json({"id": "b"})
    assert ws.recv_type("error") == {"type": "error", "id": "b", "error": "missing type"}
    ws.send_frame(BINARY, b'{"type":"focus","id":"c"}')
    assert ws.recv_type("error") == {"type": "error", "error": "binary messages are not taken: send text"}


def test_beyond_max_in_flight_an_action_gets_429_and_ids_stay_unique(server, plugin, open_socket):
    plugin.answer_requests("silence")
    ws = open_socket()
    for n in range(128):
        ws.send_json({"type": "action", "id": str(n), "query": f"type=hold&n={n}"})
    plugin.wait_for_requests(128)
    ws.send_json({"type": "action", "id": "one more", "query": "type=hold"})
    assert ws.recv_type("reply") == {"type": "reply", "id": "one more", "status": 429,
                                     "body": {"error": "too many actions in flight on this socket (at most 128)"}}
    ws.send_json({"type": "action", "id": "5", "query": "type=hold"})
    assert ws.recv_type("error") == {"type": "error", "id": "5", "error": "id 5 is already in flight"}
    # An answer frees a place.
    first = plugin.requests[0]
    write_atomic(server.ipc_dir / f"resp-{first.id}.json", b"1")
    assert ws.recv_type("reply")["id"] == str(first.parsed["n"])
    ws.send_json({"type": "action", "id": "now it fits", "query": "type=hold"})
    plugin.wait_for_requests(129)
    assert len(plugin.requests) == 129


def test_focus_places_the_marker(server, plugin, open_socket):
    ws = open_socket()
    ws.send_json({"type": "focus", "id": "f"})
    assert ws.recv_type("reply") == {"type": "reply", "id": "f", "status": 204}
    assert plugin.focus_requested()
    server.wait_for_line(r"\[helper\] focus-lr marker written \(socket\)$")


def test_focus_from_two_sockets_at_once_always_succeeds(server, plugin, open_socket):
    # Every placement goes through the same temporary name: two at once
    # must not rename each other's file away.
    count = 1000
    sockets = [open_socket(), open_socket()]

    def hammer(ws):
        for i in range(count):
            ws.send_json({"type": "focus", "id": f"f{i}"})
        return [ws.recv_type("reply")["status"] for _ in range(count)]

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        statuses = list(pool.map(hammer, sockets))
    assert statuses == [[204] * count, [204] * count]
    assert plugin.focus_requested()
    assert not any("marker rename failed" in line for line in server.lines)


def test_a_broken_ipc_directory_gives_the_focus_error_of_focus_lr(server, plugin, open_socket):
    ws = open_socket()
    (server.ipc_dir / "focus-lr-requested").mkdir()
    ws.send_json({"type": "focus", "id": "f"})
    reply = ws.recv_type("reply")
    assert reply["status"] == 500 and reply["body"] == {"error": "marker rename failed"}


@pytest.mark.parametrize("headers", [
    {"Origin": "http://evil.example"},
    {"Origin": "http://127.0.0.1:1"},
    {"Origin": "null"},
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site", "Origin": "http://localhost:1"},
], ids=["other-site", "other-port", "null", "fetch-metadata", "same-site"])
def test_a_handshake_from_another_origin_is_refused_before_anything_happens(server, plugin, headers):
    plugin.answer_requests("echo")
    with pytest.raises(Refused) as refused:
        WebSocket(server.port, headers=headers)
    assert (refused.value.status, refused.value.body) == (403, b"forbidden: cross-site request\n")
    server.wait_for_line(r"\[helper\] request refused reason=cross-site method=GET path=/socket$")
    sentinel(server)
    assert not any("] socket " in line or "] action " in line for line in server.lines)
    assert plugin.requests == []


def test_a_handshake_for_another_host_is_refused(server):
    with pytest.raises(Refused) as refused:
        WebSocket(server.port, host="helper.example")
    assert (refused.value.status, refused.value.body) == (403, b"forbidden: host not allowed\n")
    server.wait_for_line(r"\[helper\] request refused reason=host method=GET path=/socket$")


KEY = "dGhlIHNhbXBsZSBub25jZQ=="


@pytest.mark.parametrize("head, status, body, header", [
    ("GET /socket HTTP/1.1\r\n", 426, b"426 upgrade required\n", ("Upgrade", "websocket")),
    ("GET /socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
     f"Sec-WebSocket-Key: {KEY}\r\n", 426, b"426 upgrade required: WebSocket version 13 only\n",
     ("Sec-WebSocket-Version", "13")),
    ("GET /socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
     "Sec-WebSocket-Key: short\r\n", 400, b"400 bad request: Sec-WebSocket-Key must be 16 bytes in base64\n", None),
    ("POST /socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", 405, b"405 method not allowed\n",
     ("Allow", "GET")),
    ("GET /socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
     f"Sec-WebSocket-Key: {KEY}\r\nContent-Length: 3\r\n\r\nabc", 400,
     b"400 Bad Request: bytes after a WebSocket handshake", None),
], ids=["plain-get", "old-version", "bad-key", "post", "body"])
def test_a_request_that_is_no_handshake_is_refused(server, head, status, body, header):
    end = "" if head.endswith("abc") else "\r\n"
    data = head.replace("\r\n", f"\r\nHost: 127.0.0.1:{server.port}\r\n", 1) + end
    r = raw_exchange(server, data.encode())
    assert (r.status, r.body) == (status, body)
    if header:
        assert r.header(header[0]) == header[1]
    sentinel(server)
    assert not any("] socket " in line for line in server.lines)


def test_beyond_the_socket_cap_a_handshake_gets_503_until_one_closes(server, open_socket):
    sockets = [open_socket() for _ in range(64)]
    with pytest.raises(Refused) as refused:
        WebSocket(server.port)
    assert refused.value.status == 503
    assert refused.value.body == b"503 too many sockets (at most 64); retry shortly\n"
    assert refused.value.headers["retry-after"] == "1"
    server.wait_for_line(r"\[helper\] socket refused: too many sockets \(at most 64\)$")
    sockets[10].close()
    sockets[10].seen_closed = True
    server.wait_for_line(r"\[helper\] socket closed open=63 ")
    open_socket()


def test_a_frame_over_the_bound_closes_the_socket_with_1009(server, open_socket):
    ws = open_socket()
    # Exactly at the bound: taken.
    padding = 65536 - len(json.dumps({"type": "focus", "id": "f", "pad": ""}, separators=(",", ":")))
    ws.send_text(json.dumps({"type": "focus", "id": "f", "pad": "x" * padding}, separators=(",", ":")))
    assert ws.recv_type("reply")["status"] == 204
    ws.send_text("x" * 65537)
    assert ws.closed_by_server() == 1009
    ws.seen_closed = True
    server.wait_for_line(r"\[helper\] socket closed open=0 reason=a message over 65536 bytes$")


def test_a_taken_action_runs_on_when_its_socket_closes_and_its_answer_is_dropped(server, plugin, open_socket):
    plugin.answer_requests("silence")
    ws = open_socket()
    ws.send_json({"type": "action", "id": "gone", "query": "type=export"})
    request = plugin.wait_for_requests(1)[0]
    (server.ipc_dir / f"req-{request.id}.json").unlink()  # the plugin takes it
    ws.close()
    ws.seen_closed = True
    server.wait_for_line(r"\[helper\] socket closed open=0 reason=")
    write_atomic(server.ipc_dir / f"resp-{request.id}.json", b'{"late":true}')
    server.wait_for_line(rf"\[helper\] action ok type=export id={re.escape(request.id)} ")
    server.wait_for_line(rf"\[helper\] socket reply dropped type=export id={re.escape(request.id)} status=200 "
                         r"\(socket closed\)$")
    assert wait_until(lambda: not list(server.ipc_dir.glob("resp-*")))
    assert not any("action withdrawn" in line for line in server.lines)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_client_that_sends_but_never_reads_is_read_no_further(server, open_socket):
    # Every frame earns an error message. Past the helper's bound of what
    # waits for a socket it stops reading, so the client's own sends block
    # instead of the helper's memory growing.
    ws = open_socket()
    rss_before = None if IS_WINE else resident_kib(server.proc.pid)
    chunk = ws.masked_frame(b"not json") * 1024
    ws.sock.settimeout(1)
    sent = 0
    pushed_back = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            ws.sock.sendall(chunk)
        except socket.timeout:
            pushed_back = True
            break
        sent += 1024
    assert pushed_back, f"{sent} frames went out without the helper holding the client back"
    if rss_before is not None:
        # 1 MiB of messages and what the allocator keeps around them.
        assert resident_kib(server.proc.pid) - rss_before < 48 * 1024
    # Another tab is served meanwhile.
    other = open_socket()
    other.send_json({"type": "focus", "id": "f"})
    assert other.recv_type("reply") == {"type": "reply", "id": "f", "status": 204}
    ws.sock.close()
    ws.seen_closed = True
    server.wait_for_line(r"\[helper\] socket closed open=1 ")


@pytest.mark.skipif(IS_WINE, reason="the connection cap is set here through a POSIX descriptor limit")
def test_at_a_cap_of_busy_sockets_a_request_gets_503_at_once_and_a_quiet_socket_is_told_why(tmp_path):
    # 64 descriptors are held back for the IPC files: 84 leave room for 10
    # connections, each with one served file.
    def limit_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (84, 84))

    web = tmp_path / "web"
    web.mkdir()
    helper = Server(tmp_path, web, preexec_fn=limit_descriptors)
    plugin = Simulator(helper.ipc_dir, create_dir=False)
    try:
        plugin.answer_requests("silence")
        sockets = []
        for i in range(10):
            ws = WebSocket(helper.port)
            ws.recv_type("status")
            ws.send_json({"type": "action", "id": f"a{i}", "query": "type=export"})
            sockets.append(ws)
        requests = plugin.wait_for_requests(10)
        # Every connection is a socket with an action in flight: none may go.
        r = get(helper, "/status", timeout=5)
        assert r.status == 503 and r.header("Retry-After") == "1"
        assert r.body.startswith(b"503 too many connections (at most 10")
        helper.wait_for_line(r"\[helper\] connection refused: too many connections \(at most 10\)$")
        for request in requests:
            write_atomic(helper.ipc_dir / f"resp-{request.id}.json", b'{"ok":true}')
        for ws in sockets:
            assert ws.recv_type("reply")["status"] == 200
        # Now quiet, the one quiet longest makes room, and hears why.
        assert get(helper, "/status").status == 200
        codes = []
        for ws in sockets:
            ws.sock.settimeout(0.2)
            try:
                codes.append(ws.closed_by_server(timeout=0.5))
            except (socket.timeout, TimeoutError):
                codes.append("open")
        assert codes.count(1013) == 1, codes
        helper.wait_for_line(r"\[helper\] socket closed open=9 reason=evicted at the connection cap$")
    finally:
        plugin.stop()
        helper.stop()


def test_sockets_that_send_actions_and_close_leave_no_request_behind(server, plugin):
    """A page that opens a socket, sends a full load of actions and closes
    it, again and again: nobody can take those answers, and the plugin has
    not taken the requests, so each is withdrawn with its socket."""
    plugin.answer_requests("silence")
    for _ in range(4):
        ws = WebSocket(server.port)
        ws.recv_type("status")
        for n in range(128):
            ws.send_json({"type": "action", "id": str(n), "query": f"type=burst&n={n}"})
        # As a page closes it: after every message, and without a reset that
        # would take unread messages along.
        ws.send_frame(CLOSE, struct.pack("!H", 1000))
        assert ws.closed_by_server() == 1000
        ws.sock.close()
    def count(what):
        return sum(f"] action {what} type=burst " in line for line in server.lines)

    # Those that found the process's bound full were refused at once.
    assert wait_until(lambda: count("withdrawn") + count("refused") == 512, timeout=10)
    assert count("withdrawn") == count("start") >= 256
    assert wait_until(lambda: not list(server.ipc_dir.glob("req-*")))
    line = next(line for line in server.lines if "] action withdrawn type=burst " in line)
    assert re.search(r"\[helper\] action withdrawn type=burst id=\d+-\d+ elapsed_ms=\d+ \(socket closed\)$", line)
    assert not any("action timeout" in line or "reply dropped" in line for line in server.lines)


def test_beyond_the_process_bound_action_and_socket_get_503_until_a_place_frees(server, plugin, open_socket):
    plugin.answer_requests("silence")
    first, second, third = open_socket(), open_socket(), open_socket()
    for ws in (first, second):
        for n in range(128):
            ws.send_json({"type": "action", "id": str(n), "query": f"type=hold&n={n}"})
    plugin.wait_for_requests(256)
    body = {"error": "too many actions waiting for the plugin (at most 256)"}
    third.send_json({"type": "action", "id": "one more", "query": "type=late"})
    assert third.recv_type("reply") == {"type": "reply", "id": "one more", "status": 503, "body": body}
    r = get(server, "/action?type=late")
    assert r.status == 503 and json.loads(r.body) == body, r.body
    assert r.header("Content-Type") == "application/json" and r.header("Retry-After") == "1"
    assert wait_until(
        lambda: sum("] action refused type=late reason=too-many-waiting max=256" in line for line in server.lines) == 2)
    first.close()
    first.seen_closed = True
    assert wait_until(lambda: sum("] action withdrawn type=hold " in line for line in server.lines) == 128)
    plugin.answer_requests("echo")  # the new one only: the others were seen already
    r = get(server, "/action?type=now")
    assert r.status == 200, r.body
