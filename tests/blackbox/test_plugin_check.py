"""tools/plugin_check.py against the plugin simulator, with and without a
running helper: a correct plugin passes, and each fault of the simulator
shows up as exactly its own finding. And the checker's reading of
heartbeat.json is the helper's: the same bytes give what /status says."""
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import IS_WINE, REPO, get
from plugin_check import clock_cause, encoding_cause, heartbeat_problems, helper_status_view, now_ms
from plugin_sim import Simulator, write_atomic

CHECKER = REPO / "tools" / "plugin_check.py"
SIMULATOR = REPO / "tools" / "plugin_sim.py"

WINDOW = 1.2  # seconds the checker watches: two heartbeats of the simulator and more
CHECK_TIMEOUT = 60


class SimulatedPlugin:
    """plugin_sim.py as a process, ready once its files are in place."""

    def __init__(self, ipc_dir: Path, args, log: Path):
        self.log = log
        self.proc = subprocess.Popen(
            [sys.executable, str(SIMULATOR), "--ipc-dir", str(ipc_dir), "--take-focus", "--thumbnails", "2", *args],
            stdout=log.open("wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while "plugin simulator on" not in log.read_text(errors="replace"):
            assert self.proc.poll() is None, f"the simulator ended: {log.read_text(errors='replace')}"
            assert time.monotonic() < deadline, f"the simulator did not start: {log.read_text(errors='replace')}"
            time.sleep(0.02)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def plugin(tmp_path):
    started = []

    def start(ipc_dir: Path, *args):
        sim = SimulatedPlugin(ipc_dir, args, tmp_path / f"sim-{len(started)}.log")
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def run_checker(*args, env_extra=None, focus=True):
    """Runs the checker with one action and a focus request; later arguments override these."""
    env = dict(os.environ, **(env_extra or {}))
    asks = ["--focus", "--focus-timeout", "1"] if focus else []
    done = subprocess.run([sys.executable, str(CHECKER), "--json", "--action", "ping", "--count", "1", *asks,
                           "--answer-timeout", "1", *args],
                          capture_output=True, env=env, timeout=CHECK_TIMEOUT)
    assert done.returncode in (0, 1), done.stderr.decode(errors="replace")
    report = json.loads(done.stdout)
    return done.returncode, report


def findings(report):
    """Every check that did not pass: name -> status."""
    return {c["check"]: c["status"] for c in report["checks"] if c["status"] in ("warn", "FAIL")}


def statuses(report):
    return {c["check"]: c["status"] for c in report["checks"]}


@pytest.fixture(params=["direct", "helper"])
def setting(request, tmp_path):
    """Where the plugin runs: a bare IPC directory, or the one a running helper serves."""
    if request.param == "direct":
        if IS_WINE:
            pytest.skip("no helper takes part; the native suite runs it")
        return tmp_path / "lr-marlowick", None
    server = request.getfixturevalue("shared_server")
    return server.ipc_dir, server


# The checker judges the plugin's timing, and a simulated plugin starved of
# the processor by a build beside it writes late: run where nothing else does.
@pytest.mark.timing
def test_a_correct_plugin_passes_every_check(setting, plugin):
    ipc_dir, server = setting
    plugin(ipc_dir)
    if server is None:
        rc, report = run_checker("--ipc-dir", str(ipc_dir), "--seconds", str(WINDOW), "--count", "3")
        assert report["actions"] == "direct"
    else:
        # Found the helper's way: the directory from TMPDIR, the port from helper-ready.json.
        rc, report = run_checker("--seconds", str(WINDOW), "--count", "3", env_extra={"TMPDIR": str(server.tmp)})
        assert (report["ipc_dir"], report["actions"], report["helper_port"]) == (str(ipc_dir), "helper", server.port)
    assert findings(report) == {}, json.dumps(report, indent=1)
    assert rc == 0
    checked = statuses(report)
    assert [c["detail"] for c in report["checks"] if c["check"] == "action answers"] == ["3 of 3 answered"]
    for name in ("heartbeat whole", "heartbeat clock", "action answer whole", "action answer JSON", "stray answers",
                 "focus marker", "thumbnail names", "thumbnail types"):
        assert checked[name] == "ok", name


# Fault -> the one check it fails, the cause its detail must name (or None), and the checker's window in seconds.
HEARTBEAT_AND_THUMBNAIL_FAULTS = [
    ("no-heartbeat", "heartbeat present", None, WINDOW),
    ("case-heartbeat", "heartbeat present", "but Heartbeat.json is there", WINDOW),
    ("bom-heartbeat", "heartbeat parses", "UTF-8 byte-order mark", WINDOW),
    ("utf16-heartbeat", "heartbeat parses", "UTF-16", WINDOW),
    ("float-ts", "heartbeat fields", None, WINDOW),
    ("slow-heartbeat", "heartbeat interval", None, 3.5),  # every 4 s: one gap shows within 3 s and a bit
    ("fast-clock", "heartbeat clock", None, WINDOW),
    ("seconds-ts", "heartbeat clock", "seconds instead of milliseconds?", WINDOW),
    ("microseconds-ts", "heartbeat clock", "microseconds instead of milliseconds?", WINDOW),
    ("nanoseconds-ts", "heartbeat clock", "nanoseconds instead of milliseconds?", WINDOW),
    ("in-place-heartbeat", "heartbeat whole", None, WINDOW),
    ("thumb-name", "thumbnail names", None, WINDOW),
    ("thumb-type", "thumbnail types", None, WINDOW),
    ("nan-heartbeat", "heartbeat parses", "NaN stands where a number belongs", WINDOW),
    ("comma-heartbeat", "heartbeat parses", "0,25 has a decimal comma", WINDOW),
    ("thumb-in-place", "thumbnails whole", "written in place", WINDOW),
    ("thumb-temp-inside", "thumbnail names", ".png.tmp; the helper lists every file there and serves it", WINDOW),
]
EXCHANGE_FAULTS = [
    ("no-answer", "action answers", None),
    ("empty-answer", "action answers", "is there, but empty"),
    ("case-answer", "action answers", "a file named Resp-"),
    ("txt-answer", "action answers", ".txt is there, but the helper looks only for resp-"),
    ("empty-renamed-answer", "action answers", "but empty (0 bytes), renamed in from resp-"),
    ("non-json-answer", "action answer JSON", None),
    ("bom-answer", "action answer JSON", "UTF-8 byte-order mark"),
    ("in-place-answer", "action answer whole", None),
    ("keep-request", "action request removed", None),
    ("answer-twice", "stray answers", None),
    ("ignore-focus", "focus marker", None),
]


def assert_only_finding(report, check, cause):
    assert findings(report) == {check: "FAIL"}, json.dumps(report, indent=1)
    if cause is not None:
        [finding] = [c for c in report["checks"] if c["check"] == check]
        assert cause in finding["detail"], finding


@pytest.mark.parametrize("fault,check,cause,seconds", HEARTBEAT_AND_THUMBNAIL_FAULTS,
                         ids=[f[0] for f in HEARTBEAT_AND_THUMBNAIL_FAULTS])
def test_a_file_fault_fails_only_its_own_check(tmp_path, plugin, fault, check, cause, seconds):
    # The checker reads these files itself, helper or not: its exchange with a helper is covered below.
    if IS_WINE:
        pytest.skip("no helper takes part; the native suite runs it")
    ipc_dir = tmp_path / "lr-marlowick"
    plugin(ipc_dir, "--fault", fault)
    rc, report = run_checker("--ipc-dir", str(ipc_dir), "--seconds", str(seconds))
    assert_only_finding(report, check, cause)
    assert rc == 1


@pytest.mark.parametrize("fault,check,cause", EXCHANGE_FAULTS, ids=[f[0] for f in EXCHANGE_FAULTS])
def test_an_exchange_fault_fails_only_its_own_check(setting, plugin, fault, check, cause):
    ipc_dir, server = setting
    if fault == "case-answer" and IS_WINE and server is not None:
        pytest.skip("Windows names fold case: a helper there may take Resp-<id>.json as the answer itself")
    plugin(ipc_dir, "--fault", fault)
    rc, report = run_checker("--ipc-dir", str(ipc_dir), "--seconds", str(WINDOW))
    assert report["actions"] == ("direct" if server is None else "helper")
    assert_only_finding(report, check, cause)
    if fault == "empty-renamed-answer":  # it was renamed in: the advice is to fill it, not to rename
        [finding] = [c for c in report["checks"] if c["check"] == check]
        assert "rename it to" not in finding["fix"], finding
    assert rc == 1


def test_requests_of_other_clients_are_not_judged(setting):
    """A request the checker did not make (an open web UI, a curl) that is still waiting is none of its business."""
    ipc_dir, server = setting
    released = threading.Event()

    def answer(parsed, raw):
        if parsed["action"] == "other":
            released.wait(20)  # still being worked on while the checker looks
        return b'{"ok":true}'

    with Simulator(ipc_dir) as sim:
        sim.start_heartbeat(0.2)
        sim.answer_requests("bytes", body=answer)
        if server is None:
            write_atomic(ipc_dir / "req-1-1.json", b'{"action":"other","id":"1-1","sent_at_ms":1}', "req-1-1.json.tmp")
            other = None
        else:
            other = threading.Thread(target=get, args=(server, "/action?type=other"), kwargs={"timeout": 30})
            other.start()
        sim.wait_for_requests(1)
        try:
            rc, report = run_checker("--ipc-dir", str(ipc_dir), "--seconds", "0.5", "--count", "2", focus=False)
        finally:
            released.set()
            if other is not None:
                other.join()
    assert (rc, findings(report)) == (0, {}), json.dumps(report, indent=1)
    assert statuses(report)["action request removed"] == "ok"


CLOCK_CAUSES = [  # ts_ms against a clock at NOW, and the cause named
    (1_797_000_000, "seconds instead of milliseconds?"),
    (1_797_000_000_000_123, "microseconds instead of milliseconds?"),
    (1_797_000_000_000_123_456, "nanoseconds instead of milliseconds?"),
    (1_797_000_000_000 - 2 * 3_600_000 + 800, "2 h behind the clock"),
    (1_797_000_000_000 + 5 * 3_600_000 + 1_800_000, "5.5 h ahead of"),
    (1_797_000_000_000 - 700, None),  # merely late
    (1_797_000_000_000 + 40 * 60_000 + 20_000, None),  # far off, but in no telling way
    (0, None),
]


@pytest.mark.parametrize("ts,cause", CLOCK_CAUSES)
def test_a_ts_ms_far_off_names_its_likely_unit_or_zone(ts, cause):
    named = clock_cause(ts, 1_797_000_000_000)
    assert (named is None) if cause is None else (cause in named), named
    # A file nobody rewrites may just be hours old: only a wrong unit is told from it.
    alone = clock_cause(ts, 1_797_000_000_000, rewritten=False)
    assert alone == (named if cause is None or "instead of milliseconds" in cause else None)


@pytest.mark.parametrize("data,cause", [
    ('{"ts_ms":1}'.encode("utf-16-be"), "NUL bytes"),  # no mark: told by its NUL bytes
    (b"\xfe\xff" + '{"ts_ms":1}'.encode("utf-16-be"), "FE FF"),
    ('{"ts_ms":1}'.encode("utf-16-le"), "NUL bytes"),
    ('{"ts_ms":1}'.encode("utf-32"), "UTF-32"),
    (b'{"ts_ms":1}x', None),
], ids=["utf-16-be-bare", "utf-16-be-marked", "utf-16-le-bare", "utf-32", "plain-text-after"])
def test_unreadable_text_names_its_encoding(data, cause):
    named = encoding_cause(data)
    assert (named is None) if cause is None else (cause in named), named

@pytest.mark.parametrize("sim_args,check", [
    (["--fault", "slow-answer"], "action latency"),
    (["--close"], "close marker"),
    (["--fault", "whole-second-ts"], "heartbeat clock"),
], ids=["slow-answer", "close-marker", "whole-second-ts"])
def test_a_doubtful_plugin_gets_a_warning_and_exit_status_0(tmp_path, plugin, sim_args, check):
    if IS_WINE:
        pytest.skip("no helper takes part; the native suite runs it")
    ipc_dir = tmp_path / "lr-marlowick"
    plugin(ipc_dir, *sim_args)
    rc, report = run_checker("--ipc-dir", str(ipc_dir), "--seconds", str(WINDOW), "--answer-timeout", "5")
    assert findings(report) == {check: "warn"}, json.dumps(report, indent=1)
    assert rc == 0


def test_request_files_placed_without_a_helper_are_the_helpers_own(tmp_path, shared_server):
    params = [b"page=0042", b"page=7", b"sign=+5", b"big=-9223372036854775809", b"note=<a&b>", b"empty=",
              "word=caf\u00e9 \u2028".encode(), b"line=a\nb", b"B=2", b"bad=\xff"]
    args = [b"--action", b"t<1>", b"--seconds", b"0.2"] + [a for p in params for a in (b"--param", p)]

    def request_bytes(ipc_dir: Path) -> bytes:
        with Simulator(ipc_dir) as sim:
            sim.answer_requests("echo")
            before = now_ms()
            run_checker("--ipc-dir", os.fsencode(ipc_dir), *args, focus=False)
            req = sim.wait_for_requests(1)[0]
        # The id and the time are the only parts that differ; check them, then set them aside.
        fields = json.loads(req.raw)
        assert fields["id"] == req.id and before <= fields["sent_at_ms"] <= now_ms()
        return req.raw.replace(req.id.encode(), b"ID").replace(str(fields["sent_at_ms"]).encode(), b"NOW")

    through_helper = request_bytes(shared_server.ipc_dir)
    assert through_helper == (b'{"B":2,"action":"t\\u003c1\\u003e","bad":"\\ufffd","big":"-9223372036854775809",'
                              b'"empty":"","id":"ID","line":"a\\nb","note":"\\u003ca\\u0026b\\u003e","page":42,'
                              b'"sent_at_ms":NOW,"sign":5,"word":"caf\xc3\xa9 \\u2028"}')
    assert request_bytes(tmp_path / "lr-marlowick") == through_helper


def test_a_missing_ipc_directory_fails_at_once(tmp_path):
    started = time.monotonic()
    rc, report = run_checker("--ipc-dir", str(tmp_path / "absent"))
    assert (rc, findings(report)) == (1, {"IPC directory": "FAIL"})
    assert time.monotonic() - started < 10


# ---- the heartbeat reading rules, against the helper's own reader ----------
#
# Each row: heartbeat bytes (NOW stands for the current time in ms), the
# fields the checker must call wrong, and what /status must show for them.
FRESH = {"plugin_alive": True}
UNREAD = {"plugin_alive": False, "heartbeat_age_ms": 0, "prefetch_state": "unknown", "color_scheme": "",
          "show_metadata": True, "settings_generation": 0}
HEARTBEAT_ROWS = [
    ("good",
     b'{"ts_ms":NOW,"prefetch_state":"idle","color_scheme":"dark","show_metadata":false,"settings_generation":4}',
     set(), {"plugin_alive": True, "prefetch_state": "idle", "color_scheme": "dark", "show_metadata": False,
             "settings_generation": 4}),
    ("blanks and newline around", b' \r\n{ "ts_ms" : NOW }\n', set(), FRESH),
    ("keys in any case", b'{"TS_MS":NOW,"Color_Scheme":"light"}', set(),
     {"plugin_alive": True, "color_scheme": "light"}),
    ("long s folds to s", b'{"ts_ms":NOW,"prefetch_\xc5\xbftate":"busy"}', set(), {"prefetch_state": "busy"}),
    ("last of two keys counts", b'{"ts_ms":0,"ts_ms":NOW}', set(), FRESH),
    ("other keys ignored", b'{"ts_ms":NOW,"extra":[1,{"a":"}"}],"n":1.5e3}', set(), FRESH),
    ("null settings keep defaults", b'{"ts_ms":NOW,"show_metadata":null,"prefetch_state":null}', set(),
     {"plugin_alive": True, "show_metadata": True, "prefetch_state": "unknown"}),
    ("empty prefetch_state is unknown", b'{"ts_ms":NOW,"prefetch_state":""}', set(), {"prefetch_state": "unknown"}),
    ("lowest 64-bit generation", b'{"ts_ms":NOW,"settings_generation":-9223372036854775808}', set(),
     {"settings_generation": -9223372036854775808}),
    ("escapes and bad bytes", b'{"ts_ms":NOW,"color_scheme":"\\ud83d\\ude00\\ud800x\xff"}', set(),
     {"color_scheme": "\U0001F600\ufffdx\ufffd"}),
    ("ts_ms with a fraction", b'{"ts_ms":NOW.0}', {"ts_ms"}, {"plugin_alive": False, "heartbeat_age_ms": 0}),
    ("ts_ms with an exponent", b'{"ts_ms":1.7e12}', {"ts_ms"}, {"plugin_alive": False, "heartbeat_age_ms": 0}),
    ("ts_ms as a string", b'{"ts_ms":"NOW"}', {"ts_ms"}, {"plugin_alive": False, "heartbeat_age_ms": 0}),
    ("ts_ms beyond 64 bits", b'{"ts_ms":9223372036854775808}', {"ts_ms"},
     {"plugin_alive": False, "heartbeat_age_ms": 0}),
    ("ts_ms missing", b'{"prefetch_state":"idle"}', {"ts_ms"}, {"plugin_alive": False, "prefetch_state": "idle"}),
    ("ts_ms null", b'{"ts_ms":null}', {"ts_ms"}, {"plugin_alive": False}),
    ("top-level null", b"null", {"ts_ms"}, {"plugin_alive": False, "prefetch_state": "unknown"}),
    ("prefetch_state a number", b'{"ts_ms":NOW,"prefetch_state":3}', {"prefetch_state"},
     {"plugin_alive": True, "prefetch_state": "unknown"}),
    ("wrong value keeps an empty prefetch_state", b'{"ts_ms":NOW,"prefetch_state":"","settings_generation":"4"}',
     {"settings_generation"}, {"plugin_alive": True, "prefetch_state": "", "settings_generation": 0}),
    ("show_metadata as a string", b'{"ts_ms":NOW,"show_metadata":"false"}', {"show_metadata"}, {"show_metadata": True}),
    ("color_scheme a boolean", b'{"ts_ms":NOW,"color_scheme":true,"show_metadata":false}', {"color_scheme"},
     {"color_scheme": "", "show_metadata": False}),
    ("generation beyond 64 bits", b'{"ts_ms":NOW,"settings_generation":18446744073709551616}', {"settings_generation"},
     {"settings_generation": 0}),
    ("byte-order mark", b'\xef\xbb\xbf{"ts_ms":NOW}', {"json"}, UNREAD),
    ("text after the object", b'{"ts_ms":NOW}x', {"json"}, UNREAD),
    ("two objects", b'{"ts_ms":NOW}{"ts_ms":NOW}', {"json"}, UNREAD),
    ("an array", b'[{"ts_ms":NOW}]', {"json"}, UNREAD),
    ("leading zero", b'{"ts_ms":0NOW}', {"json"}, UNREAD),
    ("plus sign", b'{"ts_ms":+NOW}', {"json"}, UNREAD),
    ("NaN", b'{"ts_ms":NOW,"settings_generation":NaN}', {"json"}, UNREAD),
    ("half written", b'{"ts_ms":NOW,"color_sch', {"json"}, UNREAD),
    ("empty", b"", {"json"}, UNREAD),
]


@pytest.mark.parametrize("raw,wrong,shown", [r[1:] for r in HEARTBEAT_ROWS], ids=[r[0] for r in HEARTBEAT_ROWS])
def test_heartbeat_rules_match_the_helper(shared_server, raw, wrong, shown):
    data = raw.replace(b"NOW", str(now_ms()).encode())
    write_atomic(shared_server.ipc_dir / "heartbeat.json", data)
    before = now_ms()
    reply = get(shared_server, "/status")
    after = now_ms()
    assert reply.status == 200
    status = json.loads(reply.body)

    assert set(heartbeat_problems(data)) == wrong
    assert {k: status[k] for k in shown} == shown
    # The checker predicts all of /status; only the age moves while the request runs.
    early, late = helper_status_view(data, before), helper_status_view(data, after)
    assert min(early["heartbeat_age_ms"], late["heartbeat_age_ms"]) <= status["heartbeat_age_ms"] \
        <= max(early["heartbeat_age_ms"], late["heartbeat_age_ms"])
    for key in ("plugin_alive", "prefetch_state", "color_scheme", "show_metadata", "settings_generation"):
        assert status[key] == early[key], key


def mutated_heartbeats(count: int, seed: int):
    """Heartbeats broken in small ways, the same ones on every run."""
    import random

    rng = random.Random(seed)
    base = [b'{"ts_ms":NOW,"prefetch_state":"idle","color_scheme":"dark","show_metadata":true,"settings_generation":4}',
            b'{"TS_MS":NOW,"Prefetch_State":"\\u00e9","show_metadata":null}', b'null', b'{"ts_ms":NOW}']
    pieces = [b'"', b"\\", b"\\u", b"d800", b"\\udc00", b"{", b"}", b"[", b"]", b",", b":", b"null", b"true", b"false",
              b"1e5", b"-0", b".5", b"00", b"+1", b"\xef\xbb\xbf", b"\xff", b"\xc5\xbf",
              b" ", b"\n", b"\t", b"\x0c", b"\x00",
              b'"ts_ms":', b'"settings_generation":', b'"prefetch_state":""', b"9223372036854775807",
              b"9223372036854775808", b"-9223372036854775808", b"NOW"]
    for _ in range(count):
        data = bytearray(rng.choice(base))
        for _ in range(rng.randint(1, 3)):
            at = rng.randint(0, len(data))
            op = rng.random()
            if op < 0.3:
                del data[at:at + rng.randint(1, 4)]
            elif op < 0.8:
                data[at:at] = rng.choice(pieces)
            elif data:
                data[min(at, len(data) - 1)] = rng.randint(0, 255)
        yield bytes(data)


def test_mutated_heartbeats_read_as_the_helper_reads_them(shared_server):
    mismatches = []
    for template in mutated_heartbeats(600, seed=21):
        data = template.replace(b"NOW", str(now_ms()).encode())
        write_atomic(shared_server.ipc_dir / "heartbeat.json", data)
        before = now_ms()
        status = json.loads(get(shared_server, "/status").body)
        views = [helper_status_view(data, before), helper_status_view(data, now_ms())]
        ages = sorted(v["heartbeat_age_ms"] for v in views)
        predicted = {k: v for k, v in views[0].items() if k != "heartbeat_age_ms"}
        shown = {k: status[k] for k in predicted}
        if not ages[0] <= status["heartbeat_age_ms"] <= ages[1] or (
                shown != predicted and shown != {k: v for k, v in views[1].items() if k != "heartbeat_age_ms"}):
            mismatches.append((data, status, views[0]))
    assert mismatches == []
