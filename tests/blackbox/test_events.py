"""/events streams the /status body as server-sent events: one at once,
another on every change beyond the heartbeat's age, comments while quiet."""
import json
import shutil
import time

import pytest

from conftest import IS_WINE, START_TIMEOUT, Server, get
from plugin_sim import Simulator


@pytest.fixture
def server(shared_server):
    """One helper for the module: every stream ends with its test. The last
    test's heartbeat has just been removed, which the streams hear of only
    once a second look confirms it: each test starts after that."""
    stream = EventStream(shared_server)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        event = stream.next_status()
        while without_age(event) != without_age(json.loads(get(shared_server, "/status").body)):
            event = stream.next_status(max(0.01, deadline - time.monotonic()))
    finally:
        stream.close()
    return shared_server


@pytest.fixture
def plugin(server):
    sim = Simulator(server.ipc_dir, create_dir=False)
    yield sim
    sim.stop()


# How late an event may come on a busy machine; the bench measures the real figure.
SLACK = 2.0 if IS_WINE else 1.0


class EventStream:
    """One GET /events, read as the browser does: chunked body, messages
    split at blank lines, each a list of (field, value)."""

    def __init__(self, server, timeout=START_TIMEOUT):
        self.sock = server.connect(timeout)
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
        self.raw = b""
        self.text = ""
        head = self._until(b"\r\n\r\n", timeout)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:] if line)}

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no message in time")
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the stream ended")
        self.raw += chunk

    def _until(self, mark, timeout):
        deadline = time.monotonic() + timeout
        while mark not in self.raw:
            self._recv(deadline)
        part, self.raw = self.raw.split(mark, 1)
        return part

    def next(self, timeout=START_TIMEOUT):
        """The next message, and the monotonic time it was complete."""
        deadline = time.monotonic() + timeout
        while "\n\n" not in self.text:
            # One chunk: size line, data, CRLF.
            while b"\r\n" not in self.raw:
                self._recv(deadline)
            size_line, rest = self.raw.split(b"\r\n", 1)
            size = int(size_line, 16)
            assert size > 0, "the stream ended its body"
            while len(rest) < size + 2:
                self._recv(deadline)
                size_line, rest = self.raw.split(b"\r\n", 1)
            self.text += rest[:size].decode("utf-8")
            assert rest[size:size + 2] == b"\r\n"
            self.raw = rest[size + 2:]
        message, self.text = self.text.split("\n\n", 1)
        fields = []
        for line in message.split("\n"):
            name, _, value = line.partition(":")
            fields.append((name, value[1:] if value.startswith(" ") else value))
        return fields, time.monotonic()

    def next_status(self, timeout=START_TIMEOUT):
        """The data of the next status event, skipping comments."""
        deadline = time.monotonic() + timeout
        while True:
            fields, _ = self.next(max(0.01, deadline - time.monotonic()))
            if ("event", "status") in fields:
                return json.loads(dict(fields)["data"])

    def close(self):
        self.sock.close()


@pytest.fixture
def open_stream(server):
    streams = []

    def start():
        s = EventStream(server)
        streams.append(s)
        return s

    yield start
    for s in streams:
        s.close()


def without_age(body):
    return {k: v for k, v in body.items() if k != "heartbeat_age_ms"}


def expect_no_status(stream, seconds):
    """Nothing but comments for this long."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            fields, _ = stream.next(deadline - time.monotonic())
        except TimeoutError:
            return
        assert fields[0][0] == "", f"unexpected message {fields!r}"


def test_first_event_is_the_status_body_at_once(server, plugin, open_stream):
    plugin.write_heartbeat(color_scheme="light", prefetch_state="ready", settings_generation=7)
    started = time.monotonic()
    stream = open_stream()
    assert stream.status == 200
    assert stream.headers["content-type"] == "text/event-stream; charset=utf-8"
    assert stream.headers["cache-control"] == "no-store"
    assert "content-length" not in stream.headers
    fields, at = stream.next()
    assert at - started < SLACK
    assert fields[0] == ("retry", "1000") and fields[1] == ("event", "status")
    # The keep-alive spell the client judges silence by.
    assert dict(fields)["keep-alive-ms"] == "15000"
    first = json.loads(dict(fields)["data"])
    status = get(server, "/status")
    assert list(first) == list(json.loads(status.body))
    assert without_age(first) == without_age(json.loads(status.body))
    assert first["plugin_alive"] is True and first["color_scheme"] == "light"
    # The data is the body byte for byte, on one line.
    assert dict(fields)["data"].encode().replace(b'"heartbeat_age_ms":' + str(first["heartbeat_age_ms"]).encode(),
                                                 b"") == status.body.replace(
        b'"heartbeat_age_ms":' + str(json.loads(status.body)["heartbeat_age_ms"]).encode(), b"")


def test_without_plugin_files_the_first_event_equals_status_exactly(server, open_stream):
    stream = open_stream()
    fields, _ = stream.next()
    assert dict(fields)["data"].encode() == get(server, "/status").body


def test_new_colour_scheme_gives_one_event(server, plugin, open_stream):
    plugin.write_heartbeat(color_scheme="light")
    stream = open_stream()
    assert stream.next_status()["color_scheme"] == "light"
    # New times alone are no change.
    plugin.write_heartbeat(color_scheme="light")
    plugin.write_heartbeat(color_scheme="dark")
    event = stream.next_status(SLACK)
    assert event["color_scheme"] == "dark" and event["plugin_alive"] is True
    plugin.write_heartbeat(color_scheme="dark")
    expect_no_status(stream, 1.0)


def test_close_marker_created_and_removed_gives_two_events(server, plugin, open_stream):
    stream = open_stream()
    assert stream.next_status()["close_requested"] is False
    plugin.place_close_marker()
    assert stream.next_status(SLACK)["close_requested"] is True
    plugin.remove_close_marker()
    assert stream.next_status(SLACK)["close_requested"] is False
    expect_no_status(stream, 0.5)


@pytest.mark.timing
def test_heartbeat_left_to_age_turns_not_alive_about_3s_after_its_time(server, plugin, open_stream):
    ts_ms = int(time.time() * 1000) - 1000
    plugin.write_heartbeat(ts_ms=ts_ms, color_scheme="dark")
    stream = open_stream()
    assert stream.next_status()["plugin_alive"] is True
    event = stream.next_status(2 + SLACK)
    turned = time.time() * 1000
    assert event["plugin_alive"] is False and event["heartbeat_age_ms"] >= 3000
    assert ts_ms + 3000 <= turned < ts_ms + 3000 + SLACK * 1000
    # And back with a fresh heartbeat.
    plugin.write_heartbeat(color_scheme="dark")
    assert stream.next_status(SLACK)["plugin_alive"] is True


def test_every_stream_gets_each_change(server, plugin, open_stream):
    streams = [open_stream() for _ in range(5)]
    for s in streams:
        s.next_status()
    plugin.write_heartbeat(color_scheme="dark", settings_generation=3)
    for s in streams:
        assert s.next_status(SLACK)["settings_generation"] == 3


def test_a_burst_of_changes_is_spread_out_and_ends_with_the_last(server, plugin, open_stream):
    far = int(time.time() * 1000) + 3_600_000
    plugin.write_heartbeat(ts_ms=far, settings_generation=0)
    streams = [open_stream() for _ in range(3)]
    for s in streams:
        assert s.next_status()["settings_generation"] == 0
    started = time.monotonic()
    for i in range(1, 301):
        plugin.write_heartbeat(ts_ms=far, settings_generation=i)
    for s in streams:
        seen = []
        while not seen or seen[-1] != 300:
            seen.append(s.next_status(1 + SLACK)["settings_generation"])
        elapsed = time.monotonic() - started
        assert seen == sorted(seen), seen
        # At most one event per 50 ms, the first of them at once.
        assert len(seen) <= elapsed / 0.05 + 1, (len(seen), elapsed)
    # The last change was the last event.
    with pytest.raises(TimeoutError):
        streams[0].next_status(0.5)


@pytest.fixture
def fresh_server(tmp_path):
    """A helper of its own, with all 64 places free."""
    web = tmp_path / "web"
    web.mkdir()
    s = Server(tmp_path, web)
    yield s
    s.stop()


def test_the_65th_stream_is_turned_away(fresh_server):
    server = fresh_server
    streams = [EventStream(server) for _ in range(64)]
    for s in streams:
        assert s.status == 200
        s.next_status()
    r = get(server, "/events")
    assert r.status == 503 and r.header("Retry-After") == "1"
    assert b"64" in r.body
    # Other requests are served meanwhile.
    assert get(server, "/status").status == 200
    # A closed tab gives its place back at once, not at its next write.
    streams.pop().close()
    deadline = time.monotonic() + SLACK
    while True:
        newcomer = EventStream(server)
        if newcomer.status == 200 or time.monotonic() >= deadline:
            break
        newcomer.close()
        time.sleep(0.02)
    streams.append(newcomer)
    assert newcomer.status == 200, "answered 503: the closed stream still holds its place"
    newcomer.next_status()
    for s in streams:
        s.close()


def test_the_first_message_names_the_helper_run(tmp_path):
    """id: <process id>-<start time in Unix ms>, the same on every stream of
    one run, given once; another run has another."""
    web = tmp_path / "web"
    web.mkdir()
    ids = []
    for run in ("one", "two"):
        (tmp_path / run).mkdir()
        started_ms = int(time.time() * 1000)
        server = Server(tmp_path / run, web)
        try:
            first, second = EventStream(server), EventStream(server)
            fields, _ = first.next()
            assert fields[:2] == [("retry", "1000"), ("event", "status")] and fields[-1][0] == "id"
            pid, _, start = fields[-1][1].partition("-")
            assert pid.isdigit() and start.isdigit()
            if not IS_WINE:
                assert int(pid) == server.proc.pid
            assert started_ms - 1000 <= int(start) <= int(time.time() * 1000)
            assert ("id", fields[-1][1]) in second.next()[0]
            Simulator(server.ipc_dir, create_dir=False).write_heartbeat(color_scheme="dark")
            later, _ = first.next()
            assert ("event", "status") in later and "id" not in dict(later)
            ids.append(fields[-1][1])
            first.close()
            second.close()
        finally:
            server.stop()
    assert ids[0] != ids[1]


def test_a_client_that_sends_on_its_stream_is_cut_off_beyond_a_bound(server):
    """What a client sends on its stream is read and dropped, up to 256 KiB;
    beyond that the stream ends."""
    stream = EventStream(server)
    try:
        stream.next_status()
        stream.sock.sendall(b"x" * 200_000)
        with pytest.raises(TimeoutError):
            stream.next(0.3)  # still open: nothing but the wait ends it
        with pytest.raises((EOFError, ConnectionError)):
            stream.sock.sendall(b"x" * 100_000)
            while True:  # until the server closes
                stream._recv(time.monotonic() + START_TIMEOUT)
    finally:
        stream.close()


def test_methods_and_host_guard(server):
    r = get(server, "/events", method="POST")
    assert r.status == 405 and r.header("Allow") == "GET, HEAD"
    head = get(server, "/events", method="HEAD")
    assert head.status == 200 and head.header("Content-Type") == "text/event-stream; charset=utf-8"
    assert not head.has("Content-Length")
    stream = EventStream(server)
    stream.close()
    # Framed as the GET reply is, without its body.
    assert head.header("Transfer-Encoding") == stream.headers["transfer-encoding"] == "chunked"
    refused = get(server, "/events", headers={"Host": "evil.example:9417"})
    assert refused.status == 403


def test_a_removed_ipc_directory_is_reported_and_followed(server, plugin, open_stream):
    plugin.write_heartbeat(color_scheme="dark")
    stream = open_stream()
    assert stream.next_status()["plugin_alive"] is True
    plugin.stop()
    shutil.rmtree(server.ipc_dir)
    assert stream.next_status(1 + SLACK) == json.loads(get(server, "/status").body)
    server.ipc_dir.mkdir(mode=0o700)
    (server.ipc_dir / "thumbs").mkdir(mode=0o700)
    # Watched again, or looked at once a second: the plugin comes back.
    Simulator(server.ipc_dir, create_dir=False).write_heartbeat(color_scheme="light")
    assert stream.next_status(1 + SLACK)["color_scheme"] == "light"


@pytest.mark.slow
def test_a_quiet_minute_gives_only_comments(server, plugin, open_stream):
    plugin.write_heartbeat(ts_ms=int(time.time() * 1000) + 3_600_000, color_scheme="dark")
    stream = open_stream()
    stream.next_status()
    comments = 0
    deadline = time.monotonic() + 61
    while True:
        try:
            fields, _ = stream.next(deadline - time.monotonic())
        except TimeoutError:
            break
        assert fields[0][0] == "", f"unexpected message {fields!r}"
        comments += 1
    assert comments == 4
