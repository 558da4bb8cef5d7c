"""The helper's log about the plugin: one line per change in what its files
say, from a watch that runs whether or not a browser listens; /status itself
logs nothing."""
import json
import re
import time

import pytest

from conftest import IS_WINE, get, sentinel, wait_until

# Longer than the helper's one-second look, with room for a slow machine.
SETTLE = 3.0 if IS_WINE else 1.5
SLACK_MS = 2000 if IS_WINE else 1000


def plugin_lines(server):
    return [line.split(" ", 1)[1] for line in server.lines if " [helper] plugin " in line]


STARTUP = re.compile(r" \[helper\] (version|listening on|file bodies) ")


def other_lines(server):
    """Lines after start-up that are not about the plugin."""
    return [line for line in server.lines if " [helper] plugin " not in line and not STARTUP.search(line)]


def poll_status(server, times, pause):
    for _ in range(times):
        assert get(server, "/status").status == 200
        time.sleep(pause)


def test_a_stuck_fault_is_one_line_and_its_mending_another(server, plugin):
    poll_status(server, 3, SETTLE / 3)
    assert plugin_lines(server) == [], "no heartbeat yet: nothing to say"
    # A plugin that writes the same broken heartbeat every tick, while the
    # browser polls.
    for _ in range(4):
        plugin.write_heartbeat_raw(b'{"ts_ms":17')
        poll_status(server, 2, 0.25)
    assert wait_until(lambda: plugin_lines(server))
    time.sleep(SETTLE)
    assert plugin_lines(server) == [
        "[helper] plugin heartbeat unreadable reason=not-json detail=decode json: unexpected end of input "
        "after object key:value pair at byte 11"]

    plugin.write_heartbeat_raw(b'{"ts_ms":"1795678740095"}')
    assert wait_until(lambda: len(plugin_lines(server)) == 2)
    assert plugin_lines(server)[1].startswith("[helper] plugin heartbeat unreadable reason=wrong-type detail=")
    assert "ts_ms" in plugin_lines(server)[1]

    plugin.write_heartbeat(ts_ms=int(time.time() * 1000) + 60_000)
    assert wait_until(lambda: len(plugin_lines(server)) == 4)
    time.sleep(SETTLE)
    lines = plugin_lines(server)
    assert lines[2] == "[helper] plugin heartbeat readable again"
    assert re.fullmatch(r"\[helper\] plugin alive age_ms=-\d+", lines[3]), lines
    assert -60_000 <= int(lines[3].rsplit("=", 1)[1]) < -60_000 + SLACK_MS
    assert len(lines) == 4, lines
    assert other_lines(server) == [], "/status logs nothing"


def test_alive_then_stale_then_back(server, plugin):
    plugin.write_heartbeat()
    alive = server.wait_for_line(r"\[helper\] plugin alive ")
    assert 0 <= int(alive.rsplit("age_ms=", 1)[1]) < SLACK_MS
    # Nothing is rewritten: the heartbeat turns stale on time alone.
    gone = server.wait_for_line(r"\[helper\] plugin not alive ", timeout=3 + SETTLE)
    age = int(re.search(r" reason=stale age_ms=(\d+)$", gone).group(1))
    assert 3000 <= age < 3000 + SLACK_MS
    plugin.remove_heartbeat()  # already not alive: nothing new
    time.sleep(SETTLE)
    plugin.write_heartbeat(ts_ms=int(time.time() * 1000) + 60_000)  # stays alive through the wait below
    assert wait_until(lambda: len(plugin_lines(server)) == 3)
    time.sleep(SETTLE)
    lines = plugin_lines(server)
    assert len(lines) == 3 and lines[2].startswith("[helper] plugin alive age_ms="), lines
    plugin.remove_heartbeat()
    assert wait_until(lambda: len(plugin_lines(server)) == 4)
    assert plugin_lines(server)[3] == "[helper] plugin not alive reason=heartbeat-missing age_ms=0"


@pytest.mark.parametrize("unit,factor", [("seconds", 0.001), ("microseconds", 1000)])
def test_a_timestamp_in_the_wrong_unit_is_said_once(server, plugin, unit, factor):
    for _ in range(3):
        plugin.write_heartbeat(ts_ms=int(time.time() * 1000 * factor))
        poll_status(server, 2, 0.3)
    assert wait_until(lambda: plugin_lines(server))
    time.sleep(SETTLE)
    lines = plugin_lines(server)
    assert len(lines) == 1, lines
    age = int(lines[0].rsplit("age_ms=", 1)[1])
    if unit == "seconds":
        assert lines[0].startswith("[helper] plugin not alive reason=stale ")
        assert age > 1_000_000_000_000
    else:
        assert lines[0].startswith("[helper] plugin alive ")
        assert age < -1_000_000_000_000_000


def test_an_answer_that_is_not_json_is_passed_on_and_logged(server, plugin):
    plugin.answer_requests("bytes", body=b"done")
    r = get(server, "/action?type=ping")
    assert r.status == 200 and r.body.startswith(b'{"plugin_response":done,')
    line = server.wait_for_line(r"\[helper\] action answer not JSON ")
    assert re.search(r" type=ping id=\d+-\d+ reason=not-json detail=decode json: invalid character 'd' "
                     r"looking for beginning of value at byte 0$", line)

    plugin.answer_requests("bytes", body=b'{"ok":true}')
    server.forget_lines()
    r = get(server, "/action?type=ping")
    assert json.loads(r.body)["plugin_response"] == {"ok": True}
    sentinel(server)
    assert not any("answer not JSON" in line for line in server.lines)
