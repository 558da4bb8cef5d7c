#!/usr/bin/env python3
"""Plays the plugin's side of the IPC directory, for tests and for web UI work.

As a library (the black-box tests)::

    sim = Simulator(ipc_dir)
    sim.start_heartbeat(color_scheme="dark")
    sim.answer_requests("echo", delay=0.1)
    ...
    sim.stop()

As a command line (web UI development)::

    python3 tools/plugin_sim.py --ipc-dir /tmp/lr-marlowick --color-scheme dark

Standard library only, so it runs wherever Python 3.8+ does.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import struct
import sys
import threading
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional, Union

IPC_DIR_NAME = "lr-marlowick"
HEARTBEAT = "heartbeat.json"
CLOSE_MARKER = "close-requested"
FOCUS_MARKER = "focus-lr-requested"
READY_FILE = "helper-ready.json"
THUMBS = "thumbs"

MODES = ("echo", "bytes", "error", "silence")

# Exactly the helper's request names; its own temporary files end in ".tmp".
_REQUEST_NAME = re.compile(r"^req-(.+)\.json$")

Body = Union[bytes, Callable[[Optional[dict], bytes], bytes]]


def default_ipc_dir() -> Path:
    """The directory the helper uses: <temporary directory>/lr-marlowick."""
    if os.name == "nt":
        import tempfile

        base = tempfile.gettempdir()
    else:
        base = os.environ.get("TMPDIR") or "/tmp"
    return Path(base) / IPC_DIR_NAME


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def _replace(src: Path, dst: Path, attempts: int = 50) -> None:
    # On Windows a rename over a file that the helper has open (it never
    # shares delete access) fails until the helper closes it; its reads are
    # short, so retrying briefly is what a real plugin has to do too.
    for attempt in range(attempts):
        try:
            os.replace(src, dst)
            return
        except PermissionError:
            if attempt == attempts - 1:
                raise
            time.sleep(0.01)


def write_atomic(path: Path, data: bytes, temp_name: Optional[str] = None) -> None:
    """Writes data to a temporary sibling, then renames it over path.

    The temporary name never matches req-*.json, resp-*.json or the markers,
    so the helper cannot pick up a half-written file.
    """
    tmp = path.with_name(temp_name or f"sim-{path.name}.part")
    with open(tmp, "wb") as f:
        f.write(data)
    try:
        _replace(tmp, path)
    except OSError:
        try:
            tmp.unlink()
        except OSError:
            pass
        raise


_PALETTE = [
    ((32, 72, 160), (250, 190, 90)),
    ((20, 110, 80), (200, 235, 140)),
    ((120, 30, 90), (250, 150, 120)),
    ((40, 40, 60), (120, 200, 240)),
    ((150, 80, 20), (250, 230, 170)),
    ((60, 20, 120), (230, 140, 240)),
]


def make_png(width: int, height: int, seed: int = 0) -> bytes:
    """A small valid RGB PNG: a diagonal two-colour gradient with a disc, picked by seed."""

    def chunk(kind: bytes, payload: bytes) -> bytes:
        crc = zlib.crc32(kind + payload) & 0xFFFFFFFF
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", crc)

    a, b = _PALETTE[seed % len(_PALETTE)]
    cx, cy, r2 = width * 0.68, height * 0.38, (min(width, height) * 0.22) ** 2
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type None
        for x in range(width):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r2:
                rows += bytes((250, 245, 225))
                continue
            t = (x + y) / max(1, width + height - 2)
            rows += bytes(round(ca + (cb - ca) * t) for ca, cb in zip(a, b))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
        + chunk(b"IEND", b"")
    )


@dataclass
class HandledRequest:
    """One request file the simulator picked up."""

    id: str
    raw: bytes
    parsed: Optional[dict]  # None when the file was not a JSON object
    received_at: float = field(default_factory=time.monotonic)

    @property
    def action(self) -> Optional[str]:
        return self.parsed.get("action") if isinstance(self.parsed, dict) else None


class Simulator:
    """The plugin's side of the IPC directory.

    Nothing here creates the IPC directory after construction: a test that
    removes it while the helper runs sees it stay gone.
    """

    def __init__(self, ipc_dir: Union[str, Path], create_dir: bool = True, poll_interval: float = 0.005):
        self.ipc_dir = Path(ipc_dir)
        self.poll_interval = poll_interval
        if create_dir:
            self.ipc_dir.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Condition()
        self._handled: List[HandledRequest] = []
        self._seen_ids: set = set()
        self._hb_stop: Optional[threading.Event] = None
        self._hb_thread: Optional[threading.Thread] = None
        self._hb_fields: dict = {}
        self._ans_stop: Optional[threading.Event] = None
        self._ans_thread: Optional[threading.Thread] = None
        self._answer_threads: List[threading.Thread] = []
        self.errors: List[str] = []  # failures of background writes, for inspection

    # ---- paths ---------------------------------------------------------

    def path(self, name: str) -> Path:
        return self.ipc_dir / name

    @property
    def thumbs_dir(self) -> Path:
        return self.ipc_dir / THUMBS

    # ---- heartbeat -----------------------------------------------------

    def write_heartbeat(self, ts_ms: Optional[int] = None, **fields) -> bytes:
        """Writes heartbeat.json atomically; ts_ms defaults to now.

        Fields are the heartbeat keys (prefetch_state, color_scheme,
        show_metadata, settings_generation) or any other key. Returns the
        bytes written.
        """
        record = {"ts_ms": now_ms() if ts_ms is None else ts_ms}
        record.update(fields)
        data = json.dumps(record, separators=(",", ":")).encode()
        write_atomic(self.path(HEARTBEAT), data)
        return data

    def write_heartbeat_raw(self, data: bytes, atomic: bool = True) -> None:
        """Writes heartbeat.json with exactly these bytes (malformed on purpose, say).

        With atomic=False the file is rewritten in place, as a careless plugin would.
        """
        if atomic:
            write_atomic(self.path(HEARTBEAT), data)
        else:
            with open(self.path(HEARTBEAT), "wb") as f:
                f.write(data)

    def remove_heartbeat(self) -> None:
        _unlink_quietly(self.path(HEARTBEAT))

    def start_heartbeat(self, interval: float = 0.5, **fields) -> None:
        """Keeps heartbeat.json fresh every interval seconds with these fields.

        The first write happens before this returns. Called while running,
        it replaces the fields and the interval.
        """
        self.stop_heartbeat()
        self._hb_fields = dict(fields)
        self.write_heartbeat(**self._hb_fields)
        stop = threading.Event()

        def run() -> None:
            while not stop.wait(interval):
                try:
                    self.write_heartbeat(**self._hb_fields)
                except OSError as e:  # directory gone: a real plugin just tries again
                    self._note_error(f"heartbeat write failed: {e}")

        self._hb_stop = stop
        self._hb_thread = threading.Thread(target=run, name="sim-heartbeat", daemon=True)
        self._hb_thread.start()

    def update_heartbeat(self, **fields) -> None:
        """Changes some heartbeat fields and writes them at once."""
        self._hb_fields = {**self._hb_fields, **fields}
        self.write_heartbeat(**self._hb_fields)

    def stop_heartbeat(self) -> None:
        if self._hb_stop is not None:
            self._hb_stop.set()
            self._hb_thread.join()
            self._hb_stop = self._hb_thread = None

    # ---- markers -------------------------------------------------------

    def place_close_marker(self) -> None:
        self.path(CLOSE_MARKER).write_bytes(b"")

    def remove_close_marker(self) -> None:
        _unlink_quietly(self.path(CLOSE_MARKER))

    def focus_requested(self) -> bool:
        return self.path(FOCUS_MARKER).exists()

    def consume_focus_marker(self) -> bool:
        """Removes the focus marker as the plugin does once it acted; True if it was there."""
        try:
            self.path(FOCUS_MARKER).unlink()
            return True
        except FileNotFoundError:
            return False

    def read_ready(self) -> Optional[dict]:
        """The helper's readiness record, or None while it is missing or partly written."""
        try:
            return json.loads(self.path(READY_FILE).read_bytes())
        except (OSError, ValueError):
            return None

    # ---- thumbnails ----------------------------------------------------

    def write_thumbnails(self, count: int = 3, width: int = 96, height: int = 72) -> List[Path]:
        """Writes thumb-1.png .. thumb-<count>.png into thumbs/ and returns their paths."""
        self.thumbs_dir.mkdir(parents=True, exist_ok=True)
        paths = []
        for i in range(1, count + 1):
            p = self.thumbs_dir / f"thumb-{i}.png"
            self.write_thumbnail(p, make_png(width, height, seed=i))
            paths.append(p)
        return paths

    def write_thumbnail(self, path: Path, data: bytes) -> None:
        """Writes an image beside thumbs/, then renames it in: a temporary name inside would be listed and served."""
        tmp = self.path(f"sim-{path.name}.part")
        with open(tmp, "wb") as f:
            f.write(data)
        try:
            _replace(tmp, path)
        except OSError:
            _unlink_quietly(tmp)
            raise

    # ---- actions -------------------------------------------------------

    def answer_requests(
        self,
        mode: str,
        delay: float = 0.0,
        body: Optional[Body] = None,
        empty_first: Optional[float] = None,
        on_request: Optional[Callable[[HandledRequest], None]] = None,
        in_place: bool = False,
    ) -> None:
        """Watches for req-*.json and answers each one in the background.

        mode: "echo" ({"ok":true,"echo":<request>}), "bytes" (body verbatim),
        "error" ({"ok":false,"error":...}, or body), "silence" (never answers).
        body: bytes, or a function (parsed request, raw bytes) -> bytes.
        delay: seconds between seeing the request and the answer.
        empty_first: create resp-<id>.json empty at once and fill it after
        that many seconds (the only case that exposes an unfinished file).
        on_request: called once per request as it is picked up.
        in_place: write resp-<id>.json directly, as a careless plugin
        would, instead of renaming a finished temporary file onto it.
        Called again, it replaces the previous rules; answers still pending
        under the old rules are dropped.
        """
        if mode not in MODES:
            raise ValueError(f"answer_requests: unknown mode {mode!r}; expected one of {', '.join(MODES)}")
        if mode == "bytes" and body is None:
            raise ValueError('answer_requests: mode "bytes" needs body')
        self.stop_answering()
        stop = threading.Event()

        def respond(req: HandledRequest) -> None:
            if mode == "silence":
                return
            data = self._response_bytes(mode, body, req)
            resp = self.path(f"resp-{req.id}.json")
            try:
                if empty_first is not None:
                    if stop.wait(delay):
                        return
                    resp.write_bytes(b"")
                    if stop.wait(empty_first):
                        return
                elif stop.wait(delay):
                    return
                if in_place:
                    with open(resp, "wb") as f:
                        f.write(data)
                else:
                    write_atomic(resp, data, temp_name=f"sim-resp-{req.id}.part")
            except OSError as e:
                self._note_error(f"response write for {req.id} failed: {e}")

        def watch() -> None:
            while not stop.is_set():
                self._answer_threads = [t for t in self._answer_threads if t.is_alive()]
                for req in self._new_requests():
                    if on_request is not None:
                        on_request(req)
                    t = threading.Thread(target=respond, args=(req,), name=f"sim-answer-{req.id}", daemon=True)
                    self._answer_threads.append(t)
                    t.start()
                stop.wait(self.poll_interval)

        self._ans_stop = stop
        self._ans_thread = threading.Thread(target=watch, name="sim-requests", daemon=True)
        self._ans_thread.start()

    def stop_answering(self) -> None:
        if self._ans_stop is not None:
            self._ans_stop.set()
            self._ans_thread.join()
            for t in self._answer_threads:
                t.join()
            self._answer_threads = []
            self._ans_stop = self._ans_thread = None

    @property
    def requests(self) -> List[HandledRequest]:
        """Every request picked up so far, oldest first (a copy)."""
        with self._lock:
            return list(self._handled)

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> List[HandledRequest]:
        """Waits until at least count requests were picked up; returns them all.

        Raises TimeoutError naming how many arrived when the wait runs out.
        """
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._handled) >= count, timeout):
                raise TimeoutError(
                    f"waiting for {count} request(s) in {self.ipc_dir}: only {len(self._handled)} arrived within {timeout}s"
                )
            return list(self._handled)

    def _new_requests(self) -> List[HandledRequest]:
        try:
            names = sorted(e.name for e in os.scandir(self.ipc_dir) if e.is_file())
        except OSError:
            return []
        found = []
        for name in names:
            m = _REQUEST_NAME.match(name)
            if not m or m.group(1) in self._seen_ids:
                continue
            try:
                raw = (self.ipc_dir / name).read_bytes()
            except OSError:
                continue  # gone already, or still held: look again next round
            if not raw:
                continue
            try:
                parsed = json.loads(raw)
            except ValueError:
                parsed = None
            req = HandledRequest(id=m.group(1), raw=raw, parsed=parsed if isinstance(parsed, dict) else None)
            with self._lock:
                self._seen_ids.add(req.id)
                self._handled.append(req)
                self._lock.notify_all()
            found.append(req)
        return found

    @staticmethod
    def _response_bytes(mode: str, body: Optional[Body], req: HandledRequest) -> bytes:
        if callable(body):
            return body(req.parsed, req.raw)
        if body is not None:
            return body
        if mode == "error":
            return json.dumps({"ok": False, "error": "simulated plugin failure", "id": req.id}).encode()
        echo = req.parsed if req.parsed is not None else req.raw.decode("utf-8", "replace")
        return json.dumps({"ok": True, "echo": echo}, separators=(",", ":")).encode()

    # ---- lifetime ------------------------------------------------------

    def stop(self) -> None:
        """Stops every background thread; files stay where they are."""
        self.stop_heartbeat()
        self.stop_answering()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def _note_error(self, message: str) -> None:
        with self._lock:
            self.errors.append(message)


def _unlink_quietly(path: Path) -> None:
    try:
        path.unlink()
    except FileNotFoundError:
        pass


# ---- faults on purpose -----------------------------------------------------
#
# Each fault breaks one rule of docs/protocol.md, so that each finding of
# tools/plugin_check.py can be shown on a plugin that is otherwise right.

FAULTS = {
    "no-heartbeat": "never writes heartbeat.json",
    "bom-heartbeat": "starts heartbeat.json with a UTF-8 byte-order mark",
    "float-ts": "writes ts_ms with a fraction (1715190378123.0)",
    "slow-heartbeat": "rewrites heartbeat.json only every 4 s",
    "fast-clock": "stamps ts_ms 5 s ahead of the clock",
    "seconds-ts": "writes ts_ms in seconds",
    "microseconds-ts": "writes ts_ms in microseconds",
    "nanoseconds-ts": "writes ts_ms in nanoseconds",
    "utf16-heartbeat": "writes heartbeat.json as UTF-16 with a byte-order mark",
    "case-heartbeat": "names its heartbeat Heartbeat.json",
    "in-place-heartbeat": "rewrites heartbeat.json in place, in two halves",
    "nan-heartbeat": "adds \"progress\":NaN to heartbeat.json, as tostring(0/0) gives in many languages",
    "comma-heartbeat": "adds \"progress\":0,25 to heartbeat.json, a number in a decimal-comma locale",
    "whole-second-ts": "takes ts_ms from a clock with whole seconds (seconds x 1000)",
    "no-answer": "never answers an action",
    "non-json-answer": "answers with plain text",
    "bom-answer": "starts each answer with a UTF-8 byte-order mark",
    "empty-answer": "creates each answer file but leaves it empty",
    "case-answer": "names each answer Resp-<id>.json",
    "txt-answer": "names each answer resp-<id>.txt",
    "empty-renamed-answer": "renames an empty temporary file in as each answer",
    "in-place-answer": "writes each answer in place, in two halves 0.15 s apart",
    "keep-request": "writes each request file back 0.5 s after answering it",
    "answer-twice": "answers each request a second time, 0.5 s later",
    "slow-answer": "answers each action after 1.5 s",
    "ignore-focus": "never takes the focus marker away, even with --take-focus",
    "thumb-name": "adds a thumbnail named aux.png (a Windows device name)",
    "thumb-type": "writes its thumbnails as TIFF files",
    "thumb-in-place": "writes a new thumbnail every 0.3 s straight into thumbs under its final name, in two halves",
    "thumb-temp-inside": "writes a new thumbnail every 0.3 s as thumb-<n>.png.tmp inside thumbs, then renames it",
}


def make_tiff(width: int, height: int, seed: int = 0) -> bytes:
    """A small valid uncompressed RGB TIFF of one colour: an image format browsers do not show."""
    colour = bytes(_PALETTE[seed % len(_PALETTE)][0])
    pixels = colour * (width * height)
    entries = [  # tag, type (3 short, 4 long), count, value or offset
        (256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, 8), (259, 3, 1, 1), (262, 3, 1, 2),
        (273, 4, 1, 0), (277, 3, 1, 3), (278, 4, 1, height), (279, 4, 1, len(pixels)),
    ]
    ifd_size = 2 + 12 * len(entries) + 4
    bits_at = 8 + ifd_size
    pixels_at = bits_at + 6
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            value = bits_at
        elif tag == 273:
            value = pixels_at
        packed = struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    ifd += struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<HHH", 8, 8, 8) + pixels


def _write_in_two_halves(path: Path, data: bytes, pause: float) -> None:
    """Writes the file in place, as a careless plugin does; readers meet the first half meanwhile."""
    with open(path, "wb") as f:
        f.write(data[: len(data) // 2])
        f.flush()
        time.sleep(pause)
        f.write(data[len(data) // 2:])


class FaultyPlugin:
    """Runs the simulator with one fault: the heartbeat, answers, focus or thumbnails done wrong."""

    def __init__(self, sim: Simulator, fault: Optional[str]):
        self.sim = sim
        self.fault = fault
        self._stop = threading.Event()
        self._threads: List[threading.Thread] = []
        self._thumb_n = 0

    def start_heartbeat(self, interval: float, **fields) -> None:
        if self.fault == "no-heartbeat":
            self.sim.remove_heartbeat()
            return
        if self.fault not in ("bom-heartbeat", "float-ts", "slow-heartbeat", "fast-clock", "in-place-heartbeat",
                              "seconds-ts", "microseconds-ts", "nanoseconds-ts", "utf16-heartbeat",
                              "case-heartbeat", "nan-heartbeat", "comma-heartbeat", "whole-second-ts"):
            self.sim.start_heartbeat(interval, **fields)
            return
        self.sim.remove_heartbeat()
        period = 4.0 if self.fault == "slow-heartbeat" else interval
        self._beat(fields)
        self._every(period, lambda: self._beat(fields))

    def _beat(self, fields: dict) -> None:
        ts: Union[int, float] = now_ms() + (5000 if self.fault == "fast-clock" else 0)
        if self.fault == "float-ts":
            ts = float(ts)
        elif self.fault == "seconds-ts":
            ts = time.time_ns() // 1_000_000_000
        elif self.fault == "microseconds-ts":
            ts = time.time_ns() // 1000
        elif self.fault == "nanoseconds-ts":
            ts = time.time_ns()
        elif self.fault == "whole-second-ts":
            ts = time.time_ns() // 1_000_000_000 * 1000
        text = json.dumps({"ts_ms": ts, **fields}, separators=(",", ":"))
        if self.fault in ("nan-heartbeat", "comma-heartbeat"):
            text = text[:-1] + (',"progress":NaN}' if self.fault == "nan-heartbeat" else ',"progress":0,25}')
        data = text.encode("utf-16") if self.fault == "utf16-heartbeat" else text.encode()
        if self.fault == "bom-heartbeat":
            data = b"\xef\xbb\xbf" + data
        if self.fault == "in-place-heartbeat":
            _write_in_two_halves(self.sim.path(HEARTBEAT), data, 0.05)
        else:
            write_atomic(self.sim.path("Heartbeat.json" if self.fault == "case-heartbeat" else HEARTBEAT), data)

    def answer_requests(self, mode: str, delay: float, on_request: Callable[[HandledRequest], None]) -> None:
        def also(req: HandledRequest) -> None:
            on_request(req)
            if self.fault not in ("in-place-answer", "keep-request", "answer-twice", "bom-answer", "empty-answer",
                                  "case-answer", "txt-answer", "empty-renamed-answer"):
                return
            answer = Simulator._response_bytes("echo", None, req)
            resp = self.sim.path(f"resp-{req.id}.json")
            if self.fault == "bom-answer":
                self._later(0.0, lambda: write_atomic(resp, b"\xef\xbb\xbf" + answer,
                                                      temp_name=f"sim-resp-{req.id}.part"))
            elif self.fault == "empty-answer":
                self._later(0.0, lambda: resp.write_bytes(b""))
            elif self.fault == "txt-answer":
                self._later(0.0, lambda: write_atomic(self.sim.path(f"resp-{req.id}.txt"), answer,
                                                      temp_name=f"sim-resp-{req.id}.part"))
            elif self.fault == "empty-renamed-answer":
                self._later(0.0, lambda: self._rename_in_empty(f"resp-{req.id}.json"))
            elif self.fault == "case-answer":
                self._later(0.0, lambda: write_atomic(self.sim.path(f"Resp-{req.id}.json"), answer,
                                                      temp_name=f"sim-resp-{req.id}.part"))
            elif self.fault == "in-place-answer":
                self._later(0.0, lambda: _write_in_two_halves(resp, answer, 0.15))
            elif self.fault == "keep-request":
                self._later(0.5, lambda: self.sim.path(f"req-{req.id}.json").write_bytes(req.raw))
            elif self.fault == "answer-twice":
                self._later(0.5, lambda: write_atomic(resp, answer, temp_name=f"sim-resp-{req.id}.again"))

        if self.fault in ("no-answer", "in-place-answer", "bom-answer", "empty-answer", "case-answer", "txt-answer",
                          "empty-renamed-answer"):
            self.sim.answer_requests("silence", on_request=also)
        elif self.fault == "non-json-answer":
            self.sim.answer_requests("bytes", delay=delay, body=b"done", on_request=also)
        else:
            self.sim.answer_requests(mode, delay=1.5 if self.fault == "slow-answer" else delay, on_request=also)

    def write_thumbnails(self, count: int) -> None:
        if self.fault == "thumb-type":
            self.sim.thumbs_dir.mkdir(parents=True, exist_ok=True)
            for i in range(1, count + 1):
                self.sim.write_thumbnail(self.sim.thumbs_dir / f"thumb-{i}.tif", make_tiff(96, 72, seed=i))
            return
        self.sim.write_thumbnails(count)
        if self.fault in ("thumb-in-place", "thumb-temp-inside"):
            self._thumb_n = count
            self._every(0.3, self._thumbnail_during_run)
        if self.fault == "thumb-name":
            # Windows itself refuses this name; elsewhere the helper does.
            try:
                self.sim.write_thumbnail(self.sim.thumbs_dir / "aux.png", make_png(96, 72, seed=5))
            except OSError as e:
                print(f"plugin_sim: this system refuses the name aux.png: {e}", file=sys.stderr)

    def _rename_in_empty(self, name: str) -> None:
        """An answer whose text came out empty, written the right way: a temporary file, then a rename."""
        tmp = self.sim.path(name + ".tmp")
        tmp.write_bytes(b"")
        time.sleep(0.05)  # as long as a real plugin's write may take
        _replace(tmp, self.sim.path(name))

    def _thumbnail_during_run(self) -> None:
        """One more thumbnail, written the wrong way the fault names."""
        self._thumb_n += 1
        final = self.sim.thumbs_dir / f"thumb-{self._thumb_n}.png"
        data = make_png(96, 72, seed=self._thumb_n)
        if self.fault == "thumb-in-place":
            _write_in_two_halves(final, data, 0.1)
            return
        tmp = final.with_name(final.name + ".tmp")
        _write_in_two_halves(tmp, data, 0.05)
        _replace(tmp, final)

    def takes_focus(self, asked: bool) -> bool:
        return asked and self.fault != "ignore-focus"

    def _every(self, period: float, action: Callable[[], None]) -> None:
        def run() -> None:
            while not self._stop.wait(period):
                self._quietly(action)

        self._spawn(run)

    def _later(self, delay: float, action: Callable[[], None]) -> None:
        def run() -> None:
            if not self._stop.wait(delay):
                self._quietly(action)

        self._spawn(run)

    def _quietly(self, action: Callable[[], None]) -> None:
        try:
            action()
        except OSError as e:  # the directory went away: a real plugin carries on
            self.sim._note_error(f"{self.fault}: {e}")

    def _spawn(self, target: Callable[[], None]) -> None:
        self._threads = [t for t in self._threads if t.is_alive()]
        t = threading.Thread(target=target, name=f"sim-fault-{self.fault}", daemon=True)
        self._threads.append(t)
        t.start()

    def stop(self) -> None:
        self._stop.set()
        for t in self._threads:
            t.join()
        self.sim.stop()


# ---- command line ----------------------------------------------------------


def _parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Simulate the plugin: heartbeat, answers to actions, thumbnails.",
    )
    p.add_argument("--ipc-dir", type=Path, default=None,
                   help=f"IPC directory (default: {default_ipc_dir()})")
    p.add_argument("--color-scheme", default="", help='colour scheme to publish, e.g. "dark" or "light"')
    p.add_argument("--no-metadata", action="store_true", help="publish show_metadata false")
    p.add_argument("--prefetch-state", default="idle", help="prefetch state to publish (default: idle)")
    p.add_argument("--settings-generation", type=int, default=1, help="settings generation to publish (default: 1)")
    p.add_argument("--mode", choices=("echo", "delay", "error", "silence"), default="echo",
                   help="how to answer actions; delay is echo after --delay (default 2 s)")
    p.add_argument("--delay", type=float, default=None, help="seconds to wait before each answer")
    p.add_argument("--thumbnails", type=int, default=3, help="thumbnails to write at start (default: 3)")
    p.add_argument("--close", action="store_true", help="place the close marker at start")
    p.add_argument("--interval", type=float, default=0.5, help="heartbeat period in seconds (default: 0.5)")
    p.add_argument("--take-focus", action="store_true",
                   help="remove the focus marker once seen, as a real plugin does (default: leave it)")
    p.add_argument("--fault", choices=sorted(FAULTS), default=None, metavar="NAME",
                   help="break one rule on purpose: " + "; ".join(f"{k}: {v}" for k, v in FAULTS.items()))
    return p.parse_args(argv)


def _interrupt(signum, frame) -> None:
    raise KeyboardInterrupt


def main(argv: Optional[List[str]] = None) -> int:
    args = _parse_args(argv)
    ipc_dir = args.ipc_dir or default_ipc_dir()
    delay = args.delay if args.delay is not None else (2.0 if args.mode == "delay" else 0.0)
    mode = "echo" if args.mode == "delay" else args.mode

    def out(line: str) -> None:
        print(f"{time.strftime('%H:%M:%S')} {line}", flush=True)

    def on_request(req: HandledRequest) -> None:
        if req.parsed is None:
            out(f"request id={req.id} unreadable ({len(req.raw)} bytes) -> {args.mode}")
            return
        extras = {k: v for k, v in req.parsed.items() if k not in ("id", "action", "sent_at_ms")}
        extras_text = json.dumps(extras, ensure_ascii=False, separators=(",", ":"))
        out(f"request id={req.id} action={req.action} extras={extras_text} -> {args.mode}"
            + (f" after {delay:g}s" if delay and mode != "silence" else ""))

    # SIGTERM (from a script's trap) ends the run like Ctrl-C does.
    signal.signal(signal.SIGTERM, _interrupt)

    sim = Simulator(ipc_dir)
    plugin = FaultyPlugin(sim, args.fault)
    try:
        if args.close:
            sim.place_close_marker()
        else:
            sim.remove_close_marker()
        if args.thumbnails > 0:
            plugin.write_thumbnails(args.thumbnails)
        plugin.start_heartbeat(
            args.interval,
            prefetch_state=args.prefetch_state,
            color_scheme=args.color_scheme,
            show_metadata=not args.no_metadata,
            settings_generation=args.settings_generation,
        )
        plugin.answer_requests(mode, delay=delay, on_request=on_request)
        out(f"plugin simulator on {ipc_dir} mode={args.mode} (Ctrl-C stops)")
        if args.fault:
            out(f"fault {args.fault}: {FAULTS[args.fault]}")
        focus_seen = None
        while True:
            time.sleep(0.2)
            # Report focus requests; the marker stays unless --take-focus, since
            # the browser test looks for it.
            try:
                stamp = sim.path(FOCUS_MARKER).stat().st_mtime_ns
            except OSError:
                stamp = None
            if stamp is not None and stamp != focus_seen:
                out("focus requested (focus-lr-requested present)")
                if plugin.takes_focus(args.take_focus) and sim.consume_focus_marker():
                    out("focus taken (focus-lr-requested removed)")
                    stamp = None
            focus_seen = stamp
    except KeyboardInterrupt:
        pass
    except OSError as e:
        print(f"plugin_sim: {e}", file=sys.stderr)
        plugin.stop()
        return 1
    plugin.stop()
    out("plugin simulator stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
