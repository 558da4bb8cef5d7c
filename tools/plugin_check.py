#!/usr/bin/env python3
"""Checks a running plugin's side of the IPC directory and says what to fix.

Run it beside the live plugin, with or without the helper:

    py tools\\plugin_check.py --action ping --focus          (Windows)
    python3 tools/plugin_check.py --action ping --seconds 10

It watches heartbeat.json, drives actions through the helper's /action when
a helper answers (otherwise it places request files itself, exactly as the
helper does), optionally asks for focus, and looks at the thumbnails. Every
rule it applies is the helper's own reading rule, so a heartbeat it calls
good is one the helper reads as good, and the other way round.

Standard library only; Python 3.8 or later on Windows, macOS and Linux.
"""

from __future__ import annotations

import argparse
import http.client
import json
import ntpath
import os
import posixpath
import re
import socket
import stat
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

IPC_DIR_NAME = "lr-marlowick"
HEARTBEAT = "heartbeat.json"
CLOSE_MARKER = "close-requested"
FOCUS_MARKER = "focus-lr-requested"
READY_FILE = "helper-ready.json"
THUMBS = "thumbs"
DEFAULT_PORT = 9417

# The helper's own limits.
STALE_THRESHOLD_MS = 3000
HEARTBEAT_MAX_BYTES = 1024 * 1024
SNIFF_LENGTH = 512

# The checker's own judgement.
GAP_WARN_MS = 1500  # one late write on top of this already crosses 3000 ms
CLOCK_LIMIT_MS = 500
SLOW_ANSWER_MS = 1000
SAMPLE_INTERVAL = 0.010  # heartbeat reads; often enough to catch a write in place
WATCH_INTERVAL = 0.004  # request and response files
SAMPLING_HOLE = 0.25
SECOND_LOOK_S = 0.2  # the helper tells of a missing heartbeat only when it is still missing this much later
THUMB_INTERVAL = 0.020  # a stall of the checker itself; gaps across it are not trusted
SETTLE = 1.0  # after the last answer, before looking for leftovers
REREAD_PAUSE = 0.25

INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1

# Sections of docs/protocol.md that the findings point to.
DOC_DIR = "Where the directory is"
DOC_HEARTBEAT = "heartbeat.json"
DOC_CLOSE = "close-requested"
DOC_FOCUS = "focus-lr-requested"
DOC_REQUEST = "req-<id>.json"
DOC_RESPONSE = "resp-<id>.json"
DOC_THUMBS = "thumbs\\"
DOC_TIMING = "Timing"


def now_ms() -> int:
    return time.time_ns() // 1_000_000


# ---- the helper's JSON reader ----------------------------------------------
#
# A byte-for-byte port of what the helper accepts: Python's json module is
# more lenient (NaN, invalid UTF-8 handling) and cannot say which of two
# equal keys counted.

_BLANKS = b" \t\r\n"
_HEX = b"0123456789abcdefABCDEF"


class _SyntaxError(Exception):
    pass


def _syntax_fail(data: bytes, pos: int, where: str) -> _SyntaxError:
    if pos >= len(data):
        what = "unexpected end of input"
    else:
        b = data[pos]
        what = "invalid character " + (f"'{chr(b)}'" if 0x20 <= b < 0x7F else f"0x{b:02X}")
    return _SyntaxError(f"{what} {where} at byte {pos}")


def _skip_blanks(data: bytes, pos: int) -> int:
    while pos < len(data) and data[pos] in _BLANKS:
        pos += 1
    return pos


def _scan_string(data: bytes, pos: int) -> int:
    pos += 1  # opening quote
    while True:
        if pos >= len(data):
            raise _syntax_fail(data, pos, "in string literal")
        b = data[pos]
        if b == 0x22:
            return pos + 1
        if b < 0x20:
            raise _syntax_fail(data, pos, "in string literal")
        if b != 0x5C:
            pos += 1
            continue
        pos += 1
        if pos >= len(data):
            raise _syntax_fail(data, pos, "in string escape code")
        e = data[pos]
        if e == ord("u"):
            pos += 1
            for _ in range(4):
                if pos >= len(data) or data[pos] not in _HEX:
                    raise _syntax_fail(data, pos, "in \\u hexadecimal character escape")
                pos += 1
        elif e in b'"\\/bfnrt':
            pos += 1
        else:
            raise _syntax_fail(data, pos, "in string escape code")


def _scan_number(data: bytes, pos: int) -> int:
    minus = data[pos] == 0x2D
    if minus:
        pos += 1
    if pos >= len(data) or not 0x30 <= data[pos] <= 0x39:
        raise _syntax_fail(data, pos, "in numeric literal" if minus else "looking for beginning of value")
    if data[pos] == 0x30:
        pos += 1
    else:
        while pos < len(data) and 0x30 <= data[pos] <= 0x39:
            pos += 1
    if pos < len(data) and data[pos] == 0x2E:
        pos += 1
        if pos >= len(data) or not 0x30 <= data[pos] <= 0x39:
            raise _syntax_fail(data, pos, "after decimal point in numeric literal")
        while pos < len(data) and 0x30 <= data[pos] <= 0x39:
            pos += 1
    if pos < len(data) and data[pos] in b"eE":
        pos += 1
        if pos < len(data) and data[pos] in b"+-":
            pos += 1
        if pos >= len(data) or not 0x30 <= data[pos] <= 0x39:
            raise _syntax_fail(data, pos, "in exponent of numeric literal")
        while pos < len(data) and 0x30 <= data[pos] <= 0x39:
            pos += 1
    return pos


def _scan_literal(data: bytes, pos: int, word: bytes) -> int:
    for c in word:
        if pos >= len(data) or data[pos] != c:
            raise _syntax_fail(data, pos, "in literal")
        pos += 1
    return pos


def json_syntax_error(data: bytes) -> Optional[str]:
    """None when data is exactly one JSON value with blanks around it, else why not."""
    try:
        stack: List[int] = []
        pos = _skip_blanks(data, 0)
        expect = "value"
        while True:
            if expect == "value":
                if pos >= len(data):
                    raise _syntax_fail(data, pos, "looking for beginning of value")
                b = data[pos]
                if b in b"{[":
                    closer = 0x7D if b == 0x7B else 0x5D
                    pos = _skip_blanks(data, pos + 1)
                    if pos < len(data) and data[pos] == closer:
                        pos += 1
                        expect = "after"
                    else:
                        stack.append(b)
                        expect = "key" if b == 0x7B else "value"
                    continue
                if b == 0x22:
                    pos = _scan_string(data, pos)
                elif b == ord("t"):
                    pos = _scan_literal(data, pos, b"true")
                elif b == ord("f"):
                    pos = _scan_literal(data, pos, b"false")
                elif b == ord("n"):
                    pos = _scan_literal(data, pos, b"null")
                else:
                    pos = _scan_number(data, pos)
                expect = "after"
            elif expect == "key":
                if pos >= len(data) or data[pos] != 0x22:
                    raise _syntax_fail(data, pos, "looking for beginning of object key string")
                pos = _skip_blanks(data, _scan_string(data, pos))
                if pos >= len(data) or data[pos] != 0x3A:
                    raise _syntax_fail(data, pos, "after object key")
                pos = _skip_blanks(data, pos + 1)
                expect = "value"
            else:
                pos = _skip_blanks(data, pos)
                if not stack:
                    if pos != len(data):
                        raise _syntax_fail(data, pos, "after top-level value")
                    return None
                in_object = stack[-1] == 0x7B
                if pos < len(data) and data[pos] == (0x7D if in_object else 0x5D):
                    pos += 1
                    stack.pop()
                elif pos < len(data) and data[pos] == 0x2C:
                    pos = _skip_blanks(data, pos + 1)
                    expect = "key" if in_object else "value"
                else:
                    raise _syntax_fail(data, pos, "after object key:value pair" if in_object else "after array element")
    except _SyntaxError as e:
        return str(e)


def looks_cut_short(data: bytes) -> bool:
    """True when data is a beginning of some JSON value but ends before it does."""
    err = json_syntax_error(data)
    return bool(data.strip(_BLANKS)) and err is not None and err.startswith("unexpected end of input")


def _decode_utf8_char(data: bytes, pos: int) -> Tuple[str, int]:
    """One character at pos, the helper's way: an invalid byte is U+FFFD, one byte long."""
    b0 = data[pos]
    if b0 < 0x80:
        return chr(b0), 1
    if 0xC2 <= b0 <= 0xDF:
        length, cp, low = 2, b0 & 0x1F, 0x80
    elif 0xE0 <= b0 <= 0xEF:
        length, cp, low = 3, b0 & 0x0F, 0x800
    elif 0xF0 <= b0 <= 0xF4:
        length, cp, low = 4, b0 & 0x07, 0x10000
    else:
        return "\ufffd", 1
    if len(data) - pos < length:
        return "\ufffd", 1
    for i in range(1, length):
        b = data[pos + i]
        if b & 0xC0 != 0x80:
            return "\ufffd", 1
        cp = (cp << 6) | (b & 0x3F)
    if cp < low or cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
        return "\ufffd", 1
    return chr(cp), length


def _fold(c: str) -> str:
    if "a" <= c <= "z":
        return c.upper()
    return {"\u0130": "I", "\u0131": "I", "\u017f": "S", "\u212a": "K"}.get(c, c)


def _folded_equal(a: str, b: str) -> bool:
    return len(a) == len(b) and all(_fold(x) == _fold(y) for x, y in zip(a, b))


class _Decoder:
    """Walks input that json_syntax_error accepted."""

    def __init__(self, data: bytes):
        self.s = data
        self.pos = 0

    def blanks(self) -> None:
        self.pos = _skip_blanks(self.s, self.pos)

    def string(self) -> str:
        s, out = self.s, []
        self.pos += 1
        while s[self.pos] != 0x22:
            if s[self.pos] != 0x5C:
                ch, n = _decode_utf8_char(s, self.pos)
                out.append(ch)
                self.pos += n
                continue
            e = chr(s[self.pos + 1])
            self.pos += 2
            if e == "u":
                out.append(self._unicode_escape())
            else:
                out.append({"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}.get(e, e))
        self.pos += 1
        return "".join(out)

    def _unicode_escape(self) -> str:
        unit = int(self.s[self.pos:self.pos + 4], 16)
        self.pos += 4
        if not 0xD800 <= unit <= 0xDFFF:
            return chr(unit)
        if unit <= 0xDBFF and self.s[self.pos:self.pos + 2] == b"\\u":
            low = int(self.s[self.pos + 2:self.pos + 6], 16)
            if 0xDC00 <= low <= 0xDFFF:
                self.pos += 6
                return chr(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00))
        return "\ufffd"

    def skip_value(self) -> bytes:
        s, start = self.s, self.pos
        if s[self.pos] == 0x22:
            self._skip_string()
        elif s[self.pos] in b"{[":
            depth = 0
            while True:
                c = s[self.pos]
                if c == 0x22:
                    self._skip_string()
                    continue
                if c in b"{[":
                    depth += 1
                elif c in b"}]":
                    depth -= 1
                self.pos += 1
                if depth == 0:
                    break
        else:
            while self.pos < len(s) and s[self.pos] not in b",}] \t\r\n":
                self.pos += 1
        return s[start:self.pos]

    def _skip_string(self) -> None:
        self.pos += 1
        while self.s[self.pos] != 0x22:
            self.pos += 2 if self.s[self.pos] == 0x5C else 1
        self.pos += 1


def _kind_name(first: int) -> str:
    return {0x7B: "an object", 0x5B: "an array", 0x22: "a string", ord("t"): "a boolean",
            ord("f"): "a boolean", ord("n"): "null"}.get(first, "a number")


_KIND_WANTED = {"int": "a 64-bit integer", "str": "a string", "bool": "a boolean"}


@dataclass
class Decoded:
    """What the helper's reader makes of a record's bytes."""

    syntax_error: Optional[str] = None
    not_an_object: Optional[str] = None  # the top-level value was neither an object nor null
    is_null: bool = False
    stored: Dict[str, object] = field(default_factory=dict)  # field -> value the helper ends up with
    present: Dict[str, str] = field(default_factory=dict)  # field -> raw text of its last non-null value
    wrong: Dict[str, str] = field(default_factory=dict)  # field -> what the first wrong value was

    @property
    def read_ok(self) -> bool:
        return self.syntax_error is None and self.not_an_object is None and not self.wrong


def decode_record(data: bytes, kinds: Dict[str, str]) -> Decoded:
    """Reads data into fields named by kinds ("int", "str" or "bool"), as the helper does."""
    out = Decoded()
    out.syntax_error = json_syntax_error(data)
    if out.syntax_error:
        return out
    d = _Decoder(data)
    d.blanks()
    first = data[d.pos]
    if first == ord("n"):
        out.is_null = True
        return out
    if first != 0x7B:
        out.not_an_object = f"the top-level value is {_kind_name(first)}, not an object"
        return out
    d.pos += 1
    d.blanks()
    while data[d.pos] != 0x7D:
        key = d.string()
        d.blanks()
        d.pos += 1  # ':'
        d.blanks()
        name = next((k for k in kinds if k == key), None) or next((k for k in kinds if _folded_equal(key, k)), None)
        if name is None:
            d.skip_value()
        else:
            _store(d, name, kinds[name], out)
        d.blanks()
        if data[d.pos] == 0x2C:
            d.pos += 1
            d.blanks()
    return out


def _store(d: _Decoder, name: str, kind: str, out: Decoded) -> None:
    first = d.s[d.pos]
    if first == ord("n"):
        d.pos += 4
        return
    start = d.pos
    if kind == "int" and (first == 0x2D or 0x30 <= first <= 0x39):
        token = d.skip_value()
        out.present[name] = token.decode("ascii")
        if not re.search(rb"[.eE]", token) and INT64_MIN <= int(token) <= INT64_MAX:
            out.stored[name] = int(token)
            return
    elif kind == "str" and first == 0x22:
        value = d.string()
        out.present[name] = json.dumps(value)
        out.stored[name] = value
        return
    elif kind == "bool" and first in b"tf":
        d.skip_value()
        out.present[name] = "true" if first == ord("t") else "false"
        out.stored[name] = first == ord("t")
        return
    d.pos = start
    raw = d.skip_value()
    out.present[name] = raw.decode("utf-8", "replace")
    if name not in out.wrong:
        got = _kind_name(first)
        if got == "a number":
            got = "the number " + raw.decode("ascii")
        out.wrong[name] = f"{got}, not {_KIND_WANTED[kind]}"


HEARTBEAT_FIELDS = {
    "ts_ms": "int",
    "prefetch_state": "str",
    "color_scheme": "str",
    "show_metadata": "bool",
    "settings_generation": "int",
}
EXTRAS_DEFAULTS = {"prefetch_state": "unknown", "color_scheme": "", "show_metadata": True, "settings_generation": 0}


def _wrap64(v: int) -> int:
    return (v + 2 ** 63) % 2 ** 64 - 2 ** 63


def helper_status_view(data: Optional[bytes], at_ms: int) -> dict:
    """The /status values the helper gives for heartbeat.json holding data (None: unreadable)."""
    view = {"plugin_alive": False, "heartbeat_age_ms": 0, **EXTRAS_DEFAULTS}
    if data is None:
        return view
    beat = decode_record(data, {"ts_ms": "int"})
    if beat.read_ok:
        age = _wrap64(at_ms - beat.stored.get("ts_ms", 0))
        view.update(plugin_alive=age < STALE_THRESHOLD_MS, heartbeat_age_ms=age)
    extras = decode_record(data, {k: v for k, v in HEARTBEAT_FIELDS.items() if k != "ts_ms"})
    view.update(extras.stored)
    if extras.read_ok and view["prefetch_state"] == "":
        view["prefetch_state"] = "unknown"
    return view


def heartbeat_problems(data: bytes) -> Dict[str, str]:
    """What is wrong with a heartbeat, by field; "json" when the helper cannot read it at all.

    Empty exactly when the helper reads every field as written and has a
    ts_ms to judge liveness by.
    """
    rec = decode_record(data, HEARTBEAT_FIELDS)
    if rec.syntax_error or rec.not_an_object:
        return {"json": rec.syntax_error or rec.not_an_object}
    problems = {name: f"is {what}" for name, what in rec.wrong.items()}
    if "ts_ms" not in rec.stored and "ts_ms" not in problems:
        problems["ts_ms"] = "is missing or null"
    return problems


# ---- likely causes -----------------------------------------------------------
#
# A finding that only says what is wrong leaves the author to guess why;
# these name the usual mistake behind it.


def encoding_cause(data: bytes) -> Optional[str]:
    """The text-encoding mistake that makes data unreadable as UTF-8 JSON, or None."""
    if data.startswith(b"\xff\xfe\x00\x00") or data.startswith(b"\x00\x00\xfe\xff"):
        return "the file is UTF-32 (it starts with a UTF-32 byte-order mark)"
    if data.startswith(b"\xff\xfe"):
        return "the file is UTF-16 (it starts with FF FE, the little-endian UTF-16 byte-order mark)"
    if data.startswith(b"\xfe\xff"):
        return "the file is UTF-16 (it starts with FE FF, the big-endian UTF-16 byte-order mark)"
    if data.startswith(b"\xef\xbb\xbf"):
        return "the file starts with a UTF-8 byte-order mark (EF BB BF), which is no part of JSON"
    if b"\x00" in data:
        return "the file holds NUL bytes, as UTF-16 text without a byte-order mark does"
    return None


ENCODING_FIX = ("write the file as UTF-8 without a byte-order mark; where a language or tool defaults to UTF-16 "
                "or adds the mark, name UTF-8 without a mark explicitly, or encode the text to UTF-8 bytes yourself "
                "and write the bytes")


def number_cause(data: bytes) -> Optional[str]:
    """A number the writer's language printed in a form JSON has no place for, or None."""
    text = re.sub(rb'"(?:[^"\\]|\\.)*"', b'""', data)  # what strings hold is no number
    word = re.search(rb"[:\[,]\s*(-?(?:NaN|nan|Infinity|inf|INF|Inf))\b", text)
    if word:
        return (f"{word.group(1).decode()} stands where a number belongs: it is no JSON number (many languages "
                "print it for 0/0 or 1/0, or for a failed conversion)")
    comma = re.search(rb":\s*(-?\d+,\d+)\s*[,}\]]", text)
    if comma:
        return (f"the number {comma.group(1).decode()} has a decimal comma, as the user's locale writes it; "
                "JSON takes a point (0.25)")
    return None


NUMBER_FIX = ("write every number in JSON's own form, whatever the user's locale: digits with a decimal point, "
              "never NaN or infinity (check a computed value before writing it, and write a whole number "
              "for ts_ms and settings_generation)")

_DAY_MS = 86_400_000
_QUARTER_HOUR_MS = 900_000


def clock_cause(ts: int, now: int, rewritten: bool = True) -> Optional[str]:
    """Why a ts_ms is far from the clock, when the distance has a telling shape; None otherwise.

    rewritten: the plugin is seen writing new heartbeats. A file left by a
    plugin that stopped hours ago can be off by nearly whole hours too.
    """
    gone = "the helper counts the plugin as gone"
    kept = "the helper counts the plugin as alive even after it stops"
    if ts > 0:
        for scale, unit, how in ((1 / 1000, "seconds", "1000 times too small"),
                                 (1000, "microseconds", "1000 times too large"),
                                 (1_000_000, "nanoseconds", "1,000,000 times too large")):
            if abs(ts / scale - now) <= _DAY_MS:
                return (f"ts_ms is {ts}, about {how} for the current time in milliseconds ({now}), so "
                        f"{gone if scale < 1 else kept}: {unit} instead of milliseconds?")
    off = ts - now
    if not rewritten:
        return None
    rest = abs(off) % _QUARTER_HOUR_MS
    if _QUARTER_HOUR_MS <= abs(off) <= 14 * 3_600_000 and min(rest, _QUARTER_HOUR_MS - rest) <= 5000:
        hours = round(abs(off) / 3_600_000, 2)
        return (f"ts_ms is {hours:g} h {'ahead of' if off > 0 else 'behind'} the clock, a time-zone step, so "
                f"{kept if off > 0 else gone}: local time instead of UTC?")
    return None


CLOCK_FIX = ("write ts_ms as a whole number: the milliseconds since 1970-01-01 00:00 UTC, taken from the system "
             "clock right before the write (a clock in nanoseconds divided by 1,000,000; one in seconds "
             "times 1000)")


RENAME_FIX = ("write the whole file under a temporary name in the same directory, close it, then put it in place "
              "in one step (on Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING, elsewhere rename); where the "
              "language cannot rename over a file, delete the old one and rename the new one in right after")


def case_variants(names: List[str], wanted: str) -> List[str]:
    """Names that differ from wanted only in upper and lower case."""
    return sorted(n for n in names if n != wanted and n.lower() == wanted.lower())


def near_names(names: List[str], wanted: str) -> List[str]:
    """Names that differ from wanted only in case or in what follows its stem: the helper's near misses."""
    stem = wanted.rsplit(".", 1)[0].lower()
    return sorted(n for n in names if n != wanted and n.lower().startswith(stem)
                  and (len(n) == len(stem) or n[len(stem)] == "."))


TEMPORARY_SUFFIXES = (".tmp", ".temp", ".part", ".partial", ".new", ".writing", "~")


def looks_temporary(name: str) -> bool:
    return name.lower().endswith(TEMPORARY_SUFFIXES)


# ---- the helper's JSON writer (request files) -------------------------------


def json_string(raw: bytes) -> bytes:
    """A JSON string literal as the helper writes it."""
    out = bytearray(b'"')
    i = 0
    while i < len(raw):
        b = raw[i]
        if b < 0x80:
            i += 1
            simple = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f",
                      0x0D: b"\\r", 0x3C: b"\\u003c", 0x3E: b"\\u003e", 0x26: b"\\u0026"}.get(b)
            if simple is not None:
                out += simple
            elif b < 0x20:
                out += b"\\u00%02x" % b
            else:
                out.append(b)
            continue
        ch, n = _decode_utf8_char(raw, i)
        if ch == "\ufffd" and raw[i:i + n] != "\ufffd".encode():
            out += b"\\ufffd"
        elif ch in "\u2028\u2029":
            out += b"\\u%04x" % ord(ch)
        else:
            out += raw[i:i + n]
        i += n
    out += b'"'
    return bytes(out)


def _arg_bytes(text: str) -> bytes:
    # Arguments that were not valid UTF-8 reach Python as surrogate escapes.
    return text.encode("utf-8", "surrogateescape")


_DECIMAL = re.compile(rb"[+-]?[0-9]+")


def extra_value(raw: bytes):
    """An action parameter as the helper stores it: a 64-bit integer when it is one, else text."""
    if _DECIMAL.fullmatch(raw):
        v = int(raw)
        if INT64_MIN <= v <= INT64_MAX:
            return v
    return raw


def encode_request(action_id: str, action: bytes, extras: Dict[bytes, object], sent_at_ms: int) -> bytes:
    """The request file's bytes, exactly as the helper writes them."""
    entries: Dict[bytes, object] = {b"id": action_id.encode(), b"action": action, b"sent_at_ms": sent_at_ms}
    entries.update(extras)
    parts = []
    for key in sorted(entries):
        value = entries[key]
        parts.append(json_string(key) + b":" + (str(value).encode() if isinstance(value, int) else json_string(value)))
    return b"{" + b",".join(parts) + b"}"


# ---- what the thumbnails route serves --------------------------------------

BUILTIN_TYPES = {
    ".avif": "image/avif", ".css": "text/css; charset=utf-8", ".gif": "image/gif",
    ".htm": "text/html; charset=utf-8", ".html": "text/html; charset=utf-8", ".jpeg": "image/jpeg",
    ".jpg": "image/jpeg", ".js": "text/javascript; charset=utf-8", ".json": "application/json",
    ".mjs": "text/javascript; charset=utf-8", ".pdf": "application/pdf", ".png": "image/png",
    ".svg": "image/svg+xml", ".wasm": "application/wasm", ".webp": "image/webp",
    ".xml": "text/xml; charset=utf-8",
}

# What browsers show in an <img>.
SHOWN_IMAGE_TYPES = {"image/jpeg", "image/png", "image/gif", "image/webp", "image/avif", "image/svg+xml",
                     "image/bmp", "image/x-icon", "image/vnd.microsoft.icon"}

_HTML_TAGS = [b"<!DOCTYPE HTML", b"<HTML", b"<HEAD", b"<SCRIPT", b"<IFRAME", b"<H1", b"<DIV", b"<FONT", b"<TABLE",
              b"<A", b"<STYLE", b"<TITLE", b"<B", b"<BODY", b"<BR", b"<P", b"<!--"]
_SIGNATURES = [
    (b"%PDF-", "application/pdf"), (b"%!PS-Adobe-", "application/postscript"),
    (b"\xfe\xff??", "text/plain; charset=utf-16be"), (b"\xff\xfe??", "text/plain; charset=utf-16le"),
    (b"\xef\xbb\xbf?", "text/plain; charset=utf-8"),
    (b"\x00\x00\x01\x00", "image/x-icon"), (b"\x00\x00\x02\x00", "image/x-icon"), (b"BM", "image/bmp"),
    (b"GIF87a", "image/gif"), (b"GIF89a", "image/gif"), (b"RIFF????WEBPVP", "image/webp"),
    (b"\x89PNG\r\n\x1a\n", "image/png"), (b"\xff\xd8\xff", "image/jpeg"),
    (b"FORM????AIFF", "audio/aiff"), (b"ID3", "audio/mpeg"), (b"OggS\x00", "application/ogg"),
    (b"MThd\x00\x00\x00\x06", "audio/midi"), (b"RIFF????AVI ", "video/avi"), (b"RIFF????WAVE", "audio/wave"),
]
_LATE_SIGNATURES = [
    (b"?" * 34 + b"LP", "application/vnd.ms-fontobject"), (b"\x00\x01\x00\x00", "font/ttf"),
    (b"OTTO", "font/otf"), (b"ttcf", "font/collection"), (b"wOFF", "font/woff"), (b"wOF2", "font/woff2"),
    (b"\x1f\x8b\x08", "application/x-gzip"), (b"PK\x03\x04", "application/zip"),
    (b"Rar!\x1a\x07\x00", "application/x-rar-compressed"), (b"Rar!\x1a\x07\x01\x00", "application/x-rar-compressed"),
    (b"\x00asm", "application/wasm"),
]


def _masked(data: bytes, pattern: bytes) -> bool:
    return len(data) >= len(pattern) and all(p == 0x3F or p == d for p, d in zip(pattern, data))


def _html_tag(data: bytes, tag: bytes) -> bool:
    if len(data) <= len(tag):
        return False
    for d, t in zip(data, tag):
        if (d & 0xDF if 0x41 <= t <= 0x5A else d) != t:
            return False
    return data[len(tag)] in b" >"


def _is_mp4(data: bytes) -> bool:
    if len(data) < 12:
        return False
    box = int.from_bytes(data[0:4], "big")
    if len(data) < box or box % 4 or data[4:8] != b"ftyp":
        return False
    if data[8:11] == b"mp4":
        return True
    return any(data[o:o + 3] == b"mp4" for o in range(16, box, 4))


def _is_webm(data: bytes) -> bool:
    if not data.startswith(b"\x1a\x45\xdf\xa3"):
        return False
    i = 4
    while i < len(data) and i < 38:
        if data[i:i + 2] != b"\x42\x82":
            i += 1
            continue
        i += 2
        if i >= len(data):
            return False
        size_length, mask = 1, 0x80
        while size_length < 8 and size_length < len(data) and data[i] & mask == 0:
            size_length += 1
            mask >>= 1
        i += size_length
        if i + 4 > len(data):
            return False
        doc = i
        while doc < len(data) and data[doc] == 0:
            doc += 1
        if data[doc:].startswith(b"webm"):
            return True
        i += 1
    return False


def sniff_type(data: bytes) -> str:
    """The content type the helper's server gives bytes of unknown type."""
    data = data[:SNIFF_LENGTH]
    markup = data.lstrip(b"\t\n\x0c\r ")
    if any(_html_tag(markup, tag) for tag in _HTML_TAGS):
        return "text/html; charset=utf-8"
    if markup.startswith(b"<?xml"):
        return "text/xml; charset=utf-8"
    for pattern, kind in _SIGNATURES:
        if _masked(data, pattern):
            return kind
    if _is_mp4(data):
        return "video/mp4"
    if _is_webm(data):
        return "video/webm"
    for pattern, kind in _LATE_SIGNATURES:
        if _masked(data, pattern):
            return kind
    if any(b <= 0x08 or b == 0x0B or 0x0E <= b <= 0x1A or 0x1C <= b <= 0x1F for b in data):
        return "application/octet-stream"
    return "text/plain; charset=utf-8"


_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


def _valid_media_type(value: str) -> Tuple[bool, set]:
    m = re.match(r"[ \t\r\n]*(" + _TOKEN.pattern + r")/(" + _TOKEN.pattern + r")", value)
    if not m:
        return False, set()
    pos, params = m.end(), set()
    while True:
        pos = len(value) - len(value[pos:].lstrip(" \t\r\n"))
        if pos == len(value):
            return True, params
        if value[pos] != ";":
            return False, params
        pos = len(value) - len(value[pos + 1:].lstrip(" \t\r\n"))
        if pos == len(value):
            return True, params
        name = _TOKEN.match(value, pos)
        if not name:
            return False, params
        pos = len(value) - len(value[name.end():].lstrip(" \t\r\n"))
        if pos == len(value) or value[pos] != "=":
            return False, params
        pos = len(value) - len(value[pos + 1:].lstrip(" \t\r\n"))
        quoted = re.match(r'"(?:[^"\\]|\\.)*"', value[pos:], re.S)
        token = _TOKEN.match(value, pos)
        if quoted:
            pos += quoted.end()
        elif token:
            pos = token.end()
        else:
            return False, params
        if name.group(0).lower() in params:
            return False, params
        params.add(name.group(0).lower())


def _registered_type(extension: str) -> str:
    """The Windows registry's Content Type for an extension, checked as the helper checks it."""
    if os.name != "nt" or len(extension) < 2:
        return ""
    try:
        import winreg

        with winreg.OpenKey(winreg.HKEY_CLASSES_ROOT, extension) as key:
            value, kind = winreg.QueryValueEx(key, "Content Type")
    except OSError:
        return ""
    if kind != winreg.REG_SZ or not value:
        return ""
    ok, params = _valid_media_type(value)
    if not ok or (extension.lower() == ".js" and value in ("text/plain", "text/plain; charset=utf-8")):
        return ""
    return value + "; charset=utf-8" if value.startswith("text/") and "charset" not in params else value


def type_by_extension(name: str) -> str:
    dot = name.rfind(".")
    if dot < 0:
        return ""
    extension = "".join(c.lower() if "A" <= c <= "Z" else c for c in name[dot:])
    return _registered_type(extension) or BUILTIN_TYPES.get(extension, "")


def _ascii_upper(s: str) -> str:
    return "".join(c.upper() if "a" <= c <= "z" else c for c in s)


def is_device_name(element: str) -> bool:
    base = re.split(r"[.:]", element, maxsplit=1)[0].rstrip(" ")
    upper = _ascii_upper(base)
    if upper in ("CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"):
        return True
    if len(base) < 4 or upper[:3] not in ("COM", "LPT"):
        return False
    number = base[3:]
    return (len(number) == 1 and "1" <= number <= "9") or number in ("\u00b9", "\u00b2", "\u00b3")


def unserved_reason(name: str) -> Optional[str]:
    """Why /thumbs/<name> never serves that file, or None when it does."""
    if any(c in name for c in ":\\\0"):
        return "holds a colon, backslash or NUL, which the helper refuses (404)"
    if is_device_name(name):
        return "is a Windows device name, which the helper refuses (404)"
    if name == "index.html":
        return "is redirected to the listing, never served"
    return None


def _content_kind(data: bytes, served: str) -> Optional[str]:
    """What the bytes hold when that is not what `served` promises; None when they match or cannot be told."""
    if served == "image/avif":
        return None if data[4:8] == b"ftyp" and data[8:12] in (b"avif", b"avis") else "no AVIF image"
    if served == "image/svg+xml":
        return None if b"<svg" in data[:4096] else "no SVG image"
    sniffed = sniff_type(data)
    if sniffed == served.split(";")[0].strip():
        return None
    if sniffed.startswith("image/"):
        return f"a {sniffed} image"
    return f"no image (its bytes look like {sniffed})"


# ---- finding the IPC directory ---------------------------------------------


def _windows_temp_dir() -> str:
    import ctypes
    from ctypes import wintypes

    kernel = ctypes.WinDLL("kernel32", use_last_error=True)
    fn = getattr(kernel, "GetTempPath2W", None) or kernel.GetTempPathW
    fn.argtypes = [wintypes.DWORD, wintypes.LPWSTR]
    fn.restype = wintypes.DWORD
    size = 260
    while True:
        buf = ctypes.create_unicode_buffer(size)
        n = fn(size, buf)
        if n <= size:
            return buf.value[:n]
        size = n


def default_ipc_dir() -> Path:
    """The directory the helper computes: the user's temporary directory joined with lr-marlowick."""
    if os.name == "nt":
        base = _windows_temp_dir()
        if not (len(base) == 3 and base[1] == ":" and base[2] == "\\") and base.endswith("\\"):
            base = base[:-1]
        return Path(ntpath.normpath(base + "\\" + IPC_DIR_NAME) if base else IPC_DIR_NAME)
    base = os.environ.get("TMPDIR") or "/tmp"
    return Path(posixpath.normpath(base + "/" + IPC_DIR_NAME))


# ---- reading without getting in the way ------------------------------------


_create_file = None


def _open_windows_shared(path: str):
    """A read handle that shares delete too, so the checker never blocks a rename or removal."""
    import ctypes
    import msvcrt
    from ctypes import wintypes

    global _create_file
    if _create_file is None:
        create = ctypes.WinDLL("kernel32", use_last_error=True).CreateFileW
        create.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, wintypes.LPVOID, wintypes.DWORD,
                           wintypes.DWORD, wintypes.HANDLE]
        create.restype = wintypes.HANDLE
        _create_file = create
    generic_read, share_all, open_existing = 0x80000000, 0x7, 3
    handle = _create_file(path, generic_read, share_all, None, open_existing, 0, None)
    if handle is None or handle == wintypes.HANDLE(-1).value:
        err = ctypes.get_last_error()
        if err in (2, 3):  # file or path not found
            raise FileNotFoundError(err, "not found", path)
        raise OSError(err, ctypes.FormatError(err), path)
    try:
        fd = msvcrt.open_osfhandle(handle, os.O_RDONLY | os.O_BINARY)
    except OSError:
        ctypes.windll.kernel32.CloseHandle(wintypes.HANDLE(handle))
        raise
    return os.fdopen(fd, "rb")


class NotRegular(OSError):
    pass


class TooLarge(OSError):
    pass


def _open_observed(path: Path):
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):  # a FIFO would block the open; the helper never opens one either
        raise NotRegular(f"{path} is not a regular file")
    if os.name == "nt":
        try:
            return _open_windows_shared(str(path))
        except (ImportError, AttributeError):
            pass
    return open(path, "rb")


def read_observed(path: Path, limit: Optional[int] = None) -> bytes:
    """The file's bytes; raises FileNotFoundError, NotRegular, TooLarge or OSError."""
    with _open_observed(path) as f:
        data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:
        raise TooLarge(f"{path} is larger than {limit} bytes")
    return data


def read_head(path: Path, size: int) -> bytes:
    """At most the first size bytes of a regular file."""
    with _open_observed(path) as f:
        return f.read(size)


def read_or_none(path: Path) -> Optional[bytes]:
    try:
        return read_observed(path)
    except OSError:
        return None


def remove_quietly(path: Path) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def place_atomically(path: Path, data: bytes) -> None:
    """The helper's placement: write <name>.tmp, rename it over the target."""
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    try:
        os.replace(tmp, path)
    except OSError:
        remove_quietly(tmp)
        raise


# ---- watching ---------------------------------------------------------------


@dataclass
class Sample:
    mono: float
    wall_ms: int
    kind: str  # "bytes", "missing", "not-regular", "too-large", "unreadable"
    data: Optional[bytes] = None
    error: str = ""


class HeartbeatSampler(threading.Thread):
    """Reads heartbeat.json every few milliseconds; also notes the close marker."""

    def __init__(self, ipc_dir: Path):
        super().__init__(name="heartbeat-sampler", daemon=True)
        self.path = ipc_dir / HEARTBEAT
        self.close_marker = ipc_dir / CLOSE_MARKER
        self.samples: List[Sample] = []
        self.close_seen = 0
        self.close_looks = 0
        self.focus_marker: Optional[Path] = None  # set once the checker has placed it
        self.focus_gone: Optional[float] = None
        self._halt = threading.Event()

    def run(self) -> None:
        n = 0
        while not self._halt.is_set():
            self.samples.append(self._sample())
            marker = self.focus_marker
            if marker is not None and self.focus_gone is None and not os.path.lexists(marker):
                self.focus_gone = time.monotonic()
            if n % 10 == 0:
                self.close_looks += 1
                if os.path.exists(self.close_marker):
                    self.close_seen += 1
            n += 1
            self._halt.wait(SAMPLE_INTERVAL)

    def _sample(self) -> Sample:
        mono, wall = time.monotonic(), now_ms()
        try:
            data = read_observed(self.path, HEARTBEAT_MAX_BYTES)
        except FileNotFoundError:
            return Sample(mono, wall, "missing")
        except NotRegular as e:
            return Sample(mono, wall, "not-regular", error=str(e))
        except TooLarge as e:
            return Sample(mono, wall, "too-large", error=str(e))
        except OSError as e:
            return Sample(mono, wall, "unreadable", error=str(e))
        # The same bytes as last time share one object: a long watch stays small.
        last = self.samples[-1].data if self.samples else None
        return Sample(mono, wall, "bytes", last if last == data else data)

    def stop(self) -> None:
        self._halt.set()
        self.join()


class ThumbWatcher(threading.Thread):
    """Lists thumbs/ every few milliseconds through the run: which names came and went, and which files
    changed after they first appeared under their name (the same file, written on)."""

    def __init__(self, thumbs: Path):
        super().__init__(name="thumb-watcher", daemon=True)
        self.thumbs = thumbs
        self.first: Dict[str, Tuple[int, int, int]] = {}  # name -> (file id, size, mtime) when first seen
        self.written_on: Dict[str, Tuple[int, int]] = {}  # name -> (size first seen, size later)
        self.gone: set = set()  # names seen that later vanished
        self._last: set = set()
        self._halt = threading.Event()

    def run(self) -> None:
        while not self._halt.is_set():
            self.look()
            self._halt.wait(THUMB_INTERVAL)

    def look(self) -> None:
        try:
            entries = list(os.scandir(self.thumbs))
        except OSError:
            return
        now = set()
        for e in entries[:500]:
            try:
                st = os.stat(e.path)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode):
                continue
            now.add(e.name)
            seen = (st.st_ino, st.st_size, st.st_mtime_ns)
            first = self.first.setdefault(e.name, seen)
            # A new file under the name (a rename over it) has another id; 0 is "unknown" on some systems.
            same_file = first[0] == seen[0] and (seen[0] != 0 or seen[1] > first[1])
            if same_file and seen[1:] != first[1:] and e.name not in self.written_on:
                self.written_on[e.name] = (first[1], seen[1])
        self.gone |= self._last - now
        self._last = now

    def temporary_names(self) -> List[str]:
        """Names in thumbs that were temporary: a temporary ending, or gone once a name it extends appeared."""
        names = set(self.first)
        return sorted(n for n in names if looks_temporary(n) or (
            n in self.gone and any(o != n and n.startswith(o + ".") for o in names)))

    def stop(self) -> None:
        self._halt.set()
        self.join()


_REQUEST = re.compile(r"^req-(.+)\.json$")
_RESPONSE = re.compile(r"^resp-(.+)\.json$")


class ExchangeWatcher(threading.Thread):
    """Notes every request file and every response read it can see, as they come and go."""

    def __init__(self, ipc_dir: Path):
        super().__init__(name="exchange-watcher", daemon=True)
        self.ipc_dir = ipc_dir
        self.lock = threading.Lock()
        self.request_first_seen: Dict[str, float] = {}
        self.request_bytes: Dict[str, bytes] = {}  # id -> the request file as first read
        self.responses: Dict[str, List[bytes]] = {}  # id -> distinct non-empty contents, in order
        self.empty_responses: set = set()  # ids whose response file was seen empty
        self.names: set = set()  # every name seen in the directory
        self._halt = threading.Event()

    def run(self) -> None:
        while not self._halt.is_set():
            self.look()
            self._halt.wait(WATCH_INTERVAL)

    def look(self) -> None:
        try:
            names = os.listdir(self.ipc_dir)
        except OSError:
            return
        mono = time.monotonic()
        with self.lock:
            self.names.update(names)
        for name in names:
            req = _REQUEST.match(name)
            if req:
                rid = req.group(1)
                with self.lock:
                    self.request_first_seen.setdefault(rid, mono)
                    known = rid in self.request_bytes
                if not known:
                    raw = read_or_none(self.ipc_dir / name)
                    if raw:
                        with self.lock:
                            self.request_bytes.setdefault(rid, raw)
                continue
            resp = _RESPONSE.match(name)
            if not resp:
                continue
            data = read_or_none(self.ipc_dir / name)
            if data is not None and not data:
                with self.lock:
                    self.empty_responses.add(resp.group(1))
            if not data:
                continue
            with self.lock:
                seen = self.responses.setdefault(resp.group(1), [])
                if not seen or seen[-1] != data:
                    seen.append(data)

    def requests_seen_since(self, mono: float) -> Dict[str, Optional[bytes]]:
        """Request ids first seen at or after mono, with their bytes as first read (None: not read)."""
        with self.lock:
            return {rid: self.request_bytes.get(rid) for rid, t in self.request_first_seen.items() if t >= mono}

    def seen_empty(self, rid: str) -> bool:
        with self.lock:
            return rid in self.empty_responses

    def names_seen(self) -> List[str]:
        with self.lock:
            return sorted(self.names)

    def responses_for(self, rid: str) -> List[bytes]:
        with self.lock:
            return list(self.responses.get(rid, []))

    def stop(self) -> None:
        self._halt.set()
        self.join()


# ---- driving actions --------------------------------------------------------


@dataclass
class ActionResult:
    index: int
    ids: List[str]
    answered: bool
    answer: bytes = b""
    latency_ms: Optional[int] = None
    changed_on_reread: bool = False
    error: str = ""
    saw_empty: bool = False  # the response file was there, but empty
    cause: str = ""  # why no answer came, when the directory tells: "empty" or "case"


class OwnRequests:
    """Which request files this run made, so that other clients' (an open web UI, a curl) are left alone.

    Placed directly, the ids are known. Through the helper they are not: a
    request is ours when it holds exactly what the helper writes for this
    action and was sent while one of our calls ran.
    """

    def __init__(self, action: bytes, params: List[Tuple[bytes, bytes]]):
        self.action = action
        self.extras = request_extras(params)
        self.ids: set = set()
        self.windows: List[Tuple[int, int]] = []  # wall-clock ms of each call through the helper

    def owns(self, rid: str, raw: Optional[bytes], windows: Optional[List[Tuple[int, int]]] = None) -> bool:
        if rid in self.ids:
            return True
        windows = self.windows if windows is None else windows
        if not raw or not windows:
            return False
        fixed_time = b"sent_at_ms" in self.extras  # a parameter of that name replaces the helper's time
        try:
            sent = 0 if fixed_time else json.loads(raw).get("sent_at_ms")
        except (ValueError, AttributeError):
            return False
        if not isinstance(sent, int) or encode_request(rid, self.action, self.extras, sent) != raw:
            return False
        return fixed_time or any(first <= sent <= last for first, last in windows)


def request_extras(params: List[Tuple[bytes, bytes]]) -> Dict[bytes, object]:
    """The action's extras as the helper makes them from the query: the first value of a name counts."""
    extras: Dict[bytes, object] = {}
    for k, v in params:
        extras.setdefault(k, extra_value(v))
    return extras


class HelperDriver:
    """Actions and focus requests through a running helper's HTTP endpoints."""

    def __init__(self, port: int):
        self.port = port
        # Never through a proxy: the helper listens on loopback only.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def describe(self) -> str:
        return f"through the helper on 127.0.0.1:{self.port}"

    def _get(self, path: str, timeout: float) -> Tuple[int, bytes]:
        try:
            with self.opener.open(f"http://127.0.0.1:{self.port}{path}", timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def action(self, index: int, action: bytes, params: List[Tuple[bytes, bytes]], timeout: float,
               watcher: ExchangeWatcher, owner: OwnRequests) -> ActionResult:
        query = "&".join(urllib.parse.quote(k, safe="") + "=" + urllib.parse.quote(v, safe="")
                         for k, v in [(b"type", action)] + params)
        started, first_ms = time.monotonic(), now_ms()

        def ours() -> List[str]:
            window = [(first_ms, now_ms())]
            owner.windows += window
            watcher.look()
            return [rid for rid, raw in watcher.requests_seen_since(started).items()
                    if owner.owns(rid, raw, window)]

        try:
            status, body = self._get("/action?" + query, timeout)
        except (OSError, http.client.HTTPException) as e:  # the checker's own limit, or the helper went away
            what = f"no answer within {timeout:g} s" if isinstance(e, socket.timeout) or "timed out" in str(e) else str(e)
            return ActionResult(index, ours(), False, error=what)
        ids = ours()
        if status == 504:
            return ActionResult(index, ids, False, error="the helper answered 504: no answer within its 60 s")
        m = re.fullmatch(rb'\{"plugin_response":(.*),"server_roundtrip_ms":(-?[0-9]+)\}', body, re.S)
        if status != 200 or not m:
            return ActionResult(index, ids, False, error=f"the helper answered {status}: {body[:200]!r}")
        return ActionResult(index, ids, True, m.group(1), int(m.group(2)))

    def focus(self, ipc_dir: Path) -> str:
        try:
            status, body = self._get("/focus-lr", 5.0)
        except (OSError, http.client.HTTPException) as e:
            return f"/focus-lr failed: {e}"
        return "" if status == 204 else f"the helper answered {status}: {body[:200]!r}"


class DirectDriver:
    """Does the helper's part itself: places request files and the focus marker, reads answers."""

    def __init__(self, ipc_dir: Path):
        self.ipc_dir = ipc_dir
        self.counter = 0

    def describe(self) -> str:
        return "by placing request files directly (no helper)"

    def action(self, index: int, action: bytes, params: List[Tuple[bytes, bytes]], timeout: float,
               watcher: ExchangeWatcher, owner: OwnRequests) -> ActionResult:
        self.counter += 1
        rid = f"{time.time_ns()}-{self.counter}"
        owner.ids.add(rid)
        req = self.ipc_dir / f"req-{rid}.json"
        resp = self.ipc_dir / f"resp-{rid}.json"
        try:
            place_atomically(req, encode_request(rid, action, request_extras(params), now_ms()))
        except OSError as e:
            return ActionResult(index, [rid], False, error=f"placing {req} failed: {e}")
        started = time.monotonic()
        deadline = started + timeout
        answer = b""
        saw_empty = False
        while time.monotonic() < deadline:
            got = read_or_none(resp)
            saw_empty = saw_empty or got == b""
            answer = got or b""
            if answer:
                break
            time.sleep(WATCH_INTERVAL)
        if not answer:
            remove_quietly(req)  # as the helper does at its time-out; a response file stays
            return ActionResult(index, [rid], False, error=f"no answer within {timeout:g} s", saw_empty=saw_empty)
        latency = int((time.monotonic() - started) * 1000)
        time.sleep(REREAD_PAUSE)
        again = read_or_none(resp)
        remove_quietly(resp)
        remove_quietly(req)
        changed = again is not None and again != answer
        return ActionResult(index, [rid], True, answer, latency, changed_on_reread=changed)

    def focus(self, ipc_dir: Path) -> str:
        try:
            place_atomically(ipc_dir / FOCUS_MARKER, b"")
            return ""
        except OSError as e:
            return f"placing {FOCUS_MARKER} failed: {e}"


def find_helper(ipc_dir: Path, port_arg: Optional[int]) -> Tuple[Optional[int], str]:
    """The port of a helper serving this IPC directory, or None and why not."""
    ready = None
    for _ in range(5):  # rewritten in place every second: a read can meet it half-written
        try:
            ready = json.loads(read_observed(ipc_dir / READY_FILE))
            break
        except FileNotFoundError:
            break
        except (OSError, ValueError):
            time.sleep(0.02)
    # Whole seconds, rewritten every second: up to 2 s old while the helper runs.
    fresh = isinstance(ready, dict) and isinstance(ready.get("ts_ms"), int) and now_ms() - ready["ts_ms"] < 4000
    named = ready.get("port") if fresh else None
    if port_arg is not None:
        port = port_arg
    elif isinstance(named, int) and 0 < named < 65536:
        port = named
    else:
        port = DEFAULT_PORT
    try:
        status, body = HelperDriver(port)._get("/status", 2.0)
        answers = status == 200 and b'"plugin_alive"' in body
    except (OSError, ValueError, http.client.HTTPException):
        answers = False
    if not answers:
        return None, f"no helper answers on 127.0.0.1:{port}"
    if not fresh:
        return None, (f"a helper answers on 127.0.0.1:{port}, but {READY_FILE} in this directory is missing or "
                      "old, so it serves another IPC directory")
    return port, ""


# ---- findings ---------------------------------------------------------------


@dataclass
class Finding:
    check: str
    status: str  # "ok", "warn", "FAIL", "skip"
    detail: str
    fix: str = ""
    doc: str = ""


def _ok(check: str, detail: str) -> Finding:
    return Finding(check, "ok", detail)


def _skip(check: str, detail: str) -> Finding:
    return Finding(check, "skip", detail)


def _bad(status: str, check: str, detail: str, fix: str, doc: str) -> Finding:
    return Finding(check, status, detail, fix, doc)


def _shown(data: bytes, limit: int = 60) -> str:
    text = json.dumps(data[:limit].decode("utf-8", "replace"))
    return text + (" (cut)" if len(data) > limit else "")


def _ascii(name: str) -> str:
    if name.isascii() and name.isprintable():
        return name
    return json.dumps(name.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))


class HeartbeatReport:
    """Turns the samples into the heartbeat findings."""

    def __init__(self, samples: List[Sample], window: float, names: Optional[List[str]] = None):
        self.samples = samples
        self.window = window
        self.names = names or []  # the directory at the end, for near-miss names
        contents = {s.data for s in samples if s.kind == "bytes"}
        self.good = {c for c in contents if "json" not in heartbeat_problems(c)}
        # Caught mid-write: empty, or the beginning of a version read later.
        self.partial = {c for c in contents - self.good
                        if not c or any(len(o) > len(c) and o.startswith(c) for o in contents)}
        self.malformed = contents - self.partial - self.good
        # Where the checker itself stalled and may have missed a write.
        self._holes = [(x.mono, y.mono) for x, y in zip(samples, samples[1:]) if y.mono - x.mono > SAMPLING_HOLE]
        # A ts_ms in the wrong unit or time zone says nothing about timing: gaps then come from the checker's clock.
        beats = self._beats()
        self.clock_cause = next((clock_cause(ts, s.wall_ms, len(beats) > 1) for s, _, ts in beats if ts is not None),
                                None)

    def findings(self) -> List[Finding]:
        return [self.present(), self.parses(), self.fields(), self.interval(), self.clock(), self.whole()]

    def present(self) -> Finding:
        kinds = {s.kind for s in self.samples}
        if "not-regular" in kinds:
            return _bad("FAIL", "heartbeat present",
                        f"{HEARTBEAT} is not a regular file; the helper counts it as missing",
                        f"write {HEARTBEAT} as a plain file", DOC_HEARTBEAT)
        if "bytes" not in kinds:
            near = case_variants(self.names, HEARTBEAT)
            if near:
                return _bad("FAIL", "heartbeat present",
                            f"{HEARTBEAT} never appeared during the {self.window:.1f} s check, but {_ascii(near[0])} "
                            f"is there: file names are case-sensitive here, and the helper reads only {HEARTBEAT}",
                            f"name the file exactly {HEARTBEAT}, in lower case", DOC_HEARTBEAT)
            return _bad("FAIL", "heartbeat present", f"{HEARTBEAT} never appeared during the {self.window:.1f} s check",
                        f"write {HEARTBEAT} into the IPC directory at least once a second", DOC_HEARTBEAT)
        return _ok("heartbeat present", f"read {len(self.samples)} times")

    def parses(self) -> Finding:
        if any(s.kind == "too-large" for s in self.samples):
            return _bad("FAIL", "heartbeat parses", f"{HEARTBEAT} is larger than 1 MiB; the helper does not read it",
                        "keep the heartbeat to its few fields", DOC_HEARTBEAT)
        if not self.good and not self.malformed:
            return _skip("heartbeat parses", "no complete heartbeat read")
        if self.malformed:
            bad = sorted(self.malformed, key=len)[0]
            why = heartbeat_problems(bad)["json"]
            cause = encoding_cause(bad)
            detail = f"{len(self.malformed)} version(s) the helper cannot read: {why}"
            if cause:
                return _bad("FAIL", "heartbeat parses", f"{detail}; {cause}", ENCODING_FIX, DOC_HEARTBEAT)
            number = next((number_cause(c) for c in sorted(self.malformed, key=len) if number_cause(c)), None)
            if number:
                return _bad("FAIL", "heartbeat parses", f"{detail}; {number}", NUMBER_FIX, DOC_HEARTBEAT)
            return _bad("FAIL", "heartbeat parses", f"{detail}; content {_shown(bad)}",
                        "write exactly one JSON object and nothing after its closing brace", DOC_HEARTBEAT)
        return _ok("heartbeat parses", f"{len(self.good)} version(s) read, all one JSON object")

    def fields(self) -> Finding:
        if not self.good:
            return _skip("heartbeat fields", "no readable heartbeat")
        problems: Dict[str, str] = {}
        for content in self.good:
            for name, what in heartbeat_problems(content).items():
                problems.setdefault(name, what)
        if problems:
            text = "; ".join(f"{name} {problems[name]}" for name in HEARTBEAT_FIELDS if name in problems)
            if "ts_ms" in problems:
                fix = CLOCK_FIX
            else:
                fix = ("write each field with its JSON type: strings in quotes, show_metadata true or false, "
                       "integers without a fraction")
            return _bad("FAIL", "heartbeat fields", text, fix, DOC_HEARTBEAT)
        return _ok("heartbeat fields", "every field of the type the helper reads")

    def _beats(self) -> List[Tuple[Sample, Optional[Sample], Optional[int]]]:
        """Each heartbeat version as first seen: (sample, the sample before it, its ts_ms)."""
        beats: List[Tuple[Sample, Optional[Sample], Optional[int]]] = []
        previous: Optional[Sample] = None
        last_good: Optional[bytes] = None
        for s in self.samples:
            if s.kind == "bytes" and s.data in self.good and s.data != last_good:
                ts = decode_record(s.data, {"ts_ms": "int"})
                beats.append((s, previous, ts.stored.get("ts_ms") if ts.read_ok else None))
                last_good = s.data
            previous = s
        return beats

    def _hole_between(self, a: float, b: float) -> bool:
        return any(end > a and start < b for start, end in self._holes)

    def interval(self) -> Finding:
        beats = self._beats()
        if not beats:
            return _skip("heartbeat interval", "no readable heartbeat")
        if self.clock_cause:
            beats = [(s, before, None) for s, before, _ in beats]
        start, end = self.samples[0].mono, self.samples[-1].mono
        gaps = []  # (ms, how it was measured)
        if len(beats) == 1:
            s, _, ts = beats[0]
            gaps.append((int((end - s.mono) * 1000), f"no new heartbeat during the {end - start:.1f} s check"))
            if ts is not None:
                gaps.append((self.samples[-1].wall_ms - ts, "no new heartbeat; the last one is that old"))
        for (a, _, ts_a), (b, before_b, ts_b) in zip(beats, beats[1:]):
            # The plugin's own stamps, unless the checker stalled and may have missed a write.
            if ts_a is not None and ts_b is not None and ts_b > ts_a and not self._hole_between(a.mono, b.mono):
                gaps.append((ts_b - ts_a, "between two heartbeats"))
            else:  # a lower bound, whatever the plugin's clock says
                gaps.append((int(((before_b or b).mono - a.mono) * 1000), "between two heartbeats"))
        if len(beats) > 1:
            gaps.append((int((end - beats[-1][0].mono) * 1000), "since the last heartbeat, at the end of the check"))
        worst, how = max(gaps)
        detail = f"longest gap {worst} ms ({how}); {len(beats) - 1} new heartbeat(s) in {end - start:.1f} s"
        if worst >= STALE_THRESHOLD_MS:
            return _bad("FAIL", "heartbeat interval",
                        detail + f"; the helper counts the plugin as gone from {STALE_THRESHOLD_MS} ms",
                        "rewrite heartbeat.json every 500 ms, from a timer that nothing else holds up", DOC_TIMING)
        if worst > GAP_WARN_MS:
            return _bad("warn", "heartbeat interval", detail + f"; one late write more and the plugin looks gone",
                        "rewrite heartbeat.json every 500 ms", DOC_TIMING)
        return _ok("heartbeat interval", detail)

    def clock(self) -> Finding:
        beats = self._beats()
        if not beats or all(ts is None for _, _, ts in beats):
            return _skip("heartbeat clock", "no heartbeat with an integer ts_ms")
        if self.clock_cause:
            return _bad("FAIL", "heartbeat clock", self.clock_cause, CLOCK_FIX, DOC_HEARTBEAT)
        # A version first seen at s was written after the sample before it and by s itself.
        aheads = [ts - s.wall_ms for s, _, ts in beats[1:] if ts is not None]
        lags = [before.wall_ms - ts for s, before, ts in beats[1:] if ts is not None and before is not None]
        if len(beats) == 1:
            s, _, ts = beats[0]
            if ts is None or ts - s.wall_ms <= CLOCK_LIMIT_MS:
                return _skip("heartbeat clock", "no new heartbeat to compare with the clock")
            aheads = [ts - s.wall_ms]
        ahead = max(aheads) if aheads else None
        lag = max(lags) if lags else None
        stamps = {ts for _, _, ts in beats if ts is not None}
        if len(stamps) >= 2 and all(ts % 1000 == 0 for ts in stamps) and (ahead is None or ahead <= CLOCK_LIMIT_MS):
            return _bad("warn", "heartbeat clock",
                        f"every ts_ms is a whole thousand ({len(stamps)} seen): a clock with whole seconds only, so "
                        f"each heartbeat is up to 999 ms old when written" + (f" ({lag} ms seen)" if lag else "")
                        + f" and the plugin looks gone that much sooner",
                        "take ts_ms from a clock with milliseconds; where the language has only seconds, write "
                        "seconds x 1000 (never rounded up) and rewrite the heartbeat every 500 ms",
                        DOC_HEARTBEAT)
        if ahead is not None and ahead > CLOCK_LIMIT_MS:
            return _bad("FAIL", "heartbeat clock",
                        f"ts_ms runs {ahead} ms ahead of this machine's clock; the helper keeps a stopped plugin "
                        "alive that much longer",
                        "take ts_ms from the system clock, in UTC milliseconds, right before the write",
                        DOC_HEARTBEAT)
        if lag is not None and lag > CLOCK_LIMIT_MS:
            return _bad("FAIL", "heartbeat clock",
                        f"ts_ms is already {lag} ms old when the file appears; the plugin looks gone that much sooner",
                        "take ts_ms right before the write, from the system clock in UTC milliseconds",
                        DOC_HEARTBEAT)
        return _ok("heartbeat clock", f"ts_ms within {CLOCK_LIMIT_MS} ms of this machine's clock")

    def whole(self) -> Finding:
        kinds = [s.kind for s in self.samples]
        if "bytes" not in kinds:
            return _skip("heartbeat whole", "no heartbeat read")
        first = kinds.index("bytes")
        empty = sum(1 for s in self.samples if s.kind == "bytes" and not s.data)
        partial = sum(1 for s in self.samples if s.kind == "bytes" and s.data and s.data in self.partial)
        # A delete-then-rename gap the helper bridges (its second look comes 200 ms later) is no fault.
        brief, missing = 0, 0
        spell: List[Sample] = []
        for s in self.samples[first:] + [None]:
            if s is not None and s.kind == "missing":
                spell.append(s)
                continue
            if spell:
                ends = s.mono if s is not None else spell[-1].mono + SECOND_LOOK_S
                if ends - spell[0].mono < SECOND_LOOK_S:
                    brief += 1
                else:
                    missing += len(spell)
                spell = []
        unreadable = kinds.count("unreadable")
        if empty or partial or missing or unreadable:
            seen = ", ".join(f"{n} {what}" for n, what in ((empty, "empty"), (partial, "half-written"),
                             (missing, "missing after it appeared"), (unreadable, "unreadable")) if n)
            fix = (RENAME_FIX + ", with nothing between the two" if empty or partial or missing
                   else "open heartbeat.json with read sharing and close it at once")
            return _bad("FAIL", "heartbeat whole",
                        f"of {len(kinds) - first} reads: {seen}; the helper counts such a read as no heartbeat",
                        fix, DOC_HEARTBEAT)
        return _ok("heartbeat whole", f"every one of {len(kinds) - first} reads complete" +
                   (f"; {brief} brief gap(s) of a delete-then-rename, which the helper bridges" if brief else ""))


def _percentile(values: List[int], p: float) -> int:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def _grew(r: ActionResult, watcher: ExchangeWatcher) -> bool:
    """True when the answer file was seen growing: one read the beginning of another, or of the file."""
    seen = [c for rid in r.ids for c in watcher.responses_for(rid)]
    return any(len(b) > len(a) and b.startswith(a) for a in seen + [r.answer] for b in seen + [r.answer])


def action_findings(results: List[ActionResult], count: int, watcher: ExchangeWatcher,
                    via_helper: bool) -> List[Finding]:
    out = []
    answered = [r for r in results if r.answered]
    missing = [r for r in results if not r.answered]
    if missing:
        r = missing[0]
        fix = {"empty": "write the whole answer under a temporary name, close it, then rename it to "
                        "resp-<id>.json: the helper waits for a file with at least one byte",
               "empty-renamed": "put the answer's bytes in the temporary file before the rename: check that the "
                                "text is not empty and that it is written and the file closed first",
               "case": "name the answer exactly resp-<id>.json, in lower case, with the id copied from the name "
                       "of the request file",
               "name": "name the answer exactly resp-<id>.json (lower case, the extension .json), with the id "
                       "copied from the name of the request file"}.get(r.cause, "write resp-<id>.json for every req-<id>.json, with the "
                                                         "id taken from the request file's name")
        out.append(_bad("FAIL", "action answers", f"request {r.index} of {count} got no answer: {r.error}"
                        + ("" if len(results) == count else "; the rest were not sent"), fix,
                        DOC_RESPONSE if r.cause else DOC_REQUEST))
    else:
        out.append(_ok("action answers", f"{len(answered)} of {count} answered"))
    if not answered:
        for name in ("action answer whole", "action answer JSON", "action latency"):
            out.append(_skip(name, "no answer to look at"))
        return out

    cut = [r for r in answered if r.changed_on_reread or looks_cut_short(r.answer) or _grew(r, watcher)]
    if cut:
        r = cut[0]
        out.append(_bad("FAIL", "action answer whole", f"{len(cut)} of {len(answered)} answers were taken while still "
                        f"being written (request {r.index} got {_shown(r.answer)})",
                        "write the whole answer to resp-<id>.json.tmp, close it, then rename it to resp-<id>.json",
                        DOC_RESPONSE))
    else:
        out.append(_ok("action answer whole", "every answer arrived complete" +
                       ("" if via_helper else f" and unchanged {REREAD_PAUSE:g} s later")))

    whole = [r for r in answered if r not in cut]
    bad_json = [(r, json_syntax_error(r.answer)) for r in whole if json_syntax_error(r.answer)]
    if not whole:
        out.append(_skip("action answer JSON", "no complete answer"))
    elif bad_json:
        r, why = bad_json[0]
        cause = encoding_cause(r.answer)
        number = None if cause else number_cause(r.answer)
        detail = f"{len(bad_json)} of {len(whole)} answers are not one JSON value ({why}): {_shown(r.answer)}"
        out.append(_bad("FAIL", "action answer JSON", f"{detail}; {cause or number}" if cause or number else detail,
                        ENCODING_FIX if cause else NUMBER_FIX if number
                        else 'answer with exactly one JSON value, for example {"ok":true}', DOC_RESPONSE))
    else:
        out.append(_ok("action answer JSON", "every answer is one JSON value"))

    latencies = [r.latency_ms for r in answered if r.latency_ms is not None]
    p50, p99 = _percentile(latencies, 50), _percentile(latencies, 99)
    detail = f"p50 {p50} ms, p99 {p99} ms over {len(latencies)} answer(s)"
    if p99 > SLOW_ANSWER_MS:
        out.append(_bad("warn", "action latency", detail + f"; the web UI waits that long",
                        "answer at once and let slow work report through the heartbeat's settings", DOC_RESPONSE))
    else:
        out.append(_ok("action latency", detail))
    return out


def _listing(ipc_dir: Path) -> List[str]:
    try:
        return os.listdir(ipc_dir)
    except OSError:
        return []


def explain_no_answer(r: ActionResult, ipc_dir: Path, watcher: ExchangeWatcher) -> None:
    """Adds to an unanswered result what the directory says about it: an empty answer, or a near-miss name."""
    watcher.look()
    names = set(_listing(ipc_dir)) | set(watcher.names_seen())
    for rid in r.ids:
        resp = f"resp-{rid}.json"
        if r.saw_empty or watcher.seen_empty(rid):
            # A temporary name of this answer seen beside it: the file was renamed in, empty.
            renamed = [n for n in names if rid in n and n != resp and not n.lower().startswith("req-")]
            r.cause = "empty-renamed" if renamed else "empty"
            r.error = (f"{resp} is there, but empty (0 bytes)"
                       + (f", renamed in from {_ascii(sorted(renamed)[0])} with nothing written" if renamed else "")
                       + "; the helper takes an empty file as not answered yet and waits on until its 60 s are up")
            return
        near = near_names(sorted(names), resp)
        if near:
            cased = [n for n in near if n.lower() == resp.lower()]
            r.cause = "case" if cased else "name"
            r.error = (f"a file named {_ascii((cased or near)[0])} is there, but the helper looks only for {resp}"
                       + (": file names are case-sensitive here" if cased else ""))
            return


def leftover_findings(ipc_dir: Path, results: List[ActionResult], owner: Optional[OwnRequests],
                      via_helper: bool) -> List[Finding]:
    out = []
    names = _listing(ipc_dir)
    # Requests that got no answer are reported as such; the helper still waits for them until its time-out.
    unanswered = {rid for r in results if not r.answered for rid in r.ids}
    if results and owner is not None:
        left = []
        for m in map(_REQUEST.match, names):
            if not m or (via_helper and m.group(1) in unanswered):
                continue
            if owner.owns(m.group(1), read_or_none(ipc_dir / m.group(0))):
                left.append(m.group(1))
        left.sort()
        if left:
            out.append(_bad("FAIL", "action request removed",
                            f"{len(left)} request file(s) still there after the answer: req-{left[0]}.json",
                            "do not rewrite a request file, and close it before you answer: "
                            "the helper removes it after reading the answer", DOC_REQUEST))
        elif any(r.answered for r in results):
            out.append(_ok("action request removed", "every answered request file is gone"))
        else:
            out.append(_skip("action request removed", "no answer to look at"))
    stray = _stray_responses(names, unanswered)
    if stray:  # one more look: a listing is no snapshot, and an answer in flight goes within milliseconds
        time.sleep(0.1)
        stray = sorted(set(stray) & set(_stray_responses(_listing(ipc_dir), unanswered)))
    if stray:
        out.append(_bad("FAIL", "stray answers", f"{len(stray)} response file(s) nobody will read: {stray[0]}",
                        "answer each request once, only while its req-<id>.json exists, "
                        "and remove old resp-*.json files", DOC_RESPONSE))
    else:
        out.append(_ok("stray answers", "no resp-*.json left in the directory"))
    return out


def _stray_responses(names: List[str], unanswered: set) -> List[str]:
    """Response files nobody will read: their request is gone (answered already, or timed out)."""
    present = set(names)
    out = []
    for n in names:
        m = _RESPONSE.match(n)
        if m and m.group(1) not in unanswered and f"req-{m.group(1)}.json" not in present:
            out.append(n)
    return sorted(out)


def focus_finding(error: str, removed_after_ms: Optional[int], limit: float, was_there: bool) -> Finding:
    name = "focus marker"
    if error:
        return _bad("FAIL", name, f"could not ask for focus: {error}", "make the IPC directory writable", DOC_FOCUS)
    if removed_after_ms is None:
        return _bad("FAIL", name, f"{FOCUS_MARKER} still there {limit:g} s after it was placed"
                    + (" (it was there before the check, too)" if was_there else ""),
                    f"watch for {FOCUS_MARKER}, bring the application to the front, then delete the file", DOC_FOCUS)
    return _ok(name, f"taken away after {removed_after_ms} ms (limit {int(limit * 1000)} ms)")


def close_finding(sampler: HeartbeatSampler) -> Finding:
    if sampler.close_seen:
        return _bad("warn", "close marker",
                    f"{CLOSE_MARKER} present in {sampler.close_seen} of {sampler.close_looks} looks: "
                    "every web UI is told to close while it is there",
                    f"remove {CLOSE_MARKER} as soon as the web UI may be used again, and when the plugin starts",
                    DOC_CLOSE)
    return _ok("close marker", "not present")


THUMB_TEMP_FIX = ("write each image under a temporary name in the IPC directory itself, outside thumbs, close it, "
                  "then rename it into thumbs under its final name")


def thumbnail_written_finding(watch: Optional[ThumbWatcher]) -> Finding:
    if watch is None or not watch.first:
        return _skip("thumbnails whole", "no thumbnail seen during the check")
    temporary = set(watch.temporary_names())  # named as such under thumbnail names
    written = {n: sizes for n, sizes in watch.written_on.items() if n not in temporary}
    if written:
        name = sorted(written)[0]
        before, after = written[name]
        return _bad("FAIL", "thumbnails whole",
                    f"{len(written)} thumbnail(s) written in place: {_ascii(name)} went from {before} to "
                    f"{after} bytes after it appeared under its name, so the helper serves it half-written to a "
                    "browser that asks meanwhile", THUMB_TEMP_FIX, DOC_THUMBS)
    return _ok("thumbnails whole", f"{len(watch.first)} seen, none written on after it appeared")


def thumbnail_findings(thumbs: Path, watch: Optional[ThumbWatcher] = None) -> List[Finding]:
    try:
        entries = sorted(os.scandir(thumbs), key=lambda e: e.name)
    except FileNotFoundError:
        return [_skip("thumbnail names", "no thumbs directory (the helper creates it at start-up)"),
                _skip("thumbnail types", "no thumbs directory"), thumbnail_written_finding(watch)]
    except OSError as e:
        return [_bad("FAIL", "thumbnail names", f"cannot list {thumbs}: {e}", "make the thumbs directory readable",
                     DOC_THUMBS)]
    files = []
    for e in entries:
        try:
            is_dir = e.is_dir()
        except OSError:
            is_dir = False
        if not is_dir:
            files.append(e.name)
    temporary = watch.temporary_names() if watch is not None else sorted(n for n in files if looks_temporary(n))
    # Each file's own finding is enough: one written in place or under a temporary name is not judged again.
    told = set(temporary) | (set(watch.written_on) if watch is not None else set())
    files = [n for n in files if n not in told]
    out = []
    refused = [(n, unserved_reason(n)) for n in files if unserved_reason(n)]
    if temporary:
        n = temporary[0]
        out.append(_bad("FAIL", "thumbnail names",
                        f"{len(temporary)} temporary name(s) inside thumbs: {_ascii(n)}; the helper lists every file "
                        f"there and serves it (as {type_by_extension(n) or 'the type its first bytes say'}) "
                        "while it is being written", THUMB_TEMP_FIX, DOC_THUMBS))
    elif not files:
        out.append(_skip("thumbnail names", "no thumbnails"))
    elif refused:
        n, why = refused[0]
        out.append(_bad("FAIL", "thumbnail names", f"{len(refused)} of {len(files)} never served: {_ascii(n)} {why}",
                        "name thumbnails like thumb-<n>.jpg: no device names (CON, AUX, COM1...), "
                        "colons or backslashes", DOC_THUMBS))
    else:
        out.append(_ok("thumbnail names", f"all {len(files)} can be served"))
    if not files:
        return out + [_skip("thumbnail types", "no thumbnails"), thumbnail_written_finding(watch)]

    types: Dict[str, int] = {}
    worst: Optional[Tuple[str, str, str]] = None  # status, detail, fix
    for name in files:
        if unserved_reason(name):
            continue
        path = thumbs / name
        try:
            data = read_head(path, 4096)
        except OSError as e:
            worst = worst or ("FAIL", f"{_ascii(name)} cannot be read ({e}); the helper answers 404 or 403",
                              "write thumbnails as plain files readable by the user who runs the helper")
            continue
        served = type_by_extension(name) or sniff_type(data)
        types[served] = types.get(served, 0) + 1
        if not data:
            problem = ("FAIL", f"{_ascii(name)} is empty", THUMB_TEMP_FIX)
        elif served.split(";")[0] not in SHOWN_IMAGE_TYPES:
            problem = ("FAIL", f"{_ascii(name)} is served as {served}, which a browser does not show as an image",
                       "write JPEG, PNG, WebP, GIF, AVIF or SVG files named .jpg, .png, .webp, .gif, .avif or .svg")
        else:
            holds = _content_kind(data, served)
            problem = None
            if holds and holds.startswith("no "):
                problem = ("FAIL", f"{_ascii(name)} is served as {served} but holds {holds}",
                           "write the image format that the file name says")
            elif holds:
                problem = ("warn", f"{_ascii(name)} is served as {served} but holds {holds}",
                           "give each file the extension of its format")
        if problem and (worst is None or (worst[0] == "warn" and problem[0] == "FAIL")):
            worst = problem
    summary = ", ".join(f"{n} as {t}" for t, n in sorted(types.items()))
    if worst:
        out.append(_bad(worst[0], "thumbnail types", worst[1] + (f" (served: {summary})" if summary else ""), worst[2],
                        DOC_THUMBS))
    else:
        out.append(_ok("thumbnail types", f"served {summary}"))
    out.append(thumbnail_written_finding(watch))
    return out


# ---- the run ----------------------------------------------------------------


def _param(text: str) -> Tuple[bytes, bytes]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"--param {text!r}: expected NAME=VALUE")
    if name == "type":
        raise argparse.ArgumentTypeError("--param type=...: the action type is given by --action")
    return _arg_bytes(name), _arg_bytes(value)


def _positive(text: str) -> float:
    v = float(text)
    if not v > 0:
        raise argparse.ArgumentTypeError(f"{text}: expected a number above 0")
    return v


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Check the plugin's side of the IPC directory: heartbeat, actions, focus, thumbnails.",
        epilog="Exit status: 0 when nothing failed, 1 when a check failed, 2 on a command-line error.",
    )
    p.add_argument("--ipc-dir", type=Path, default=None, help="IPC directory (default: the helper's own choice)")
    p.add_argument("--port", type=int, default=None,
                   help=f"the helper's port (default: from {READY_FILE}, else {DEFAULT_PORT})")
    p.add_argument("--direct", action="store_true", help="place request files directly even when a helper answers")
    p.add_argument("--seconds", type=_positive, default=30.0, help="how long to watch (default: 30)")
    p.add_argument("--action", default=None, help="action type to send; without it no action is sent")
    p.add_argument("--param", type=_param, action="append", default=[], metavar="NAME=VALUE",
                   help="a parameter of the action (repeatable)")
    p.add_argument("--count", type=int, default=10, help="how many times to send the action (default: 10)")
    p.add_argument("--answer-timeout", type=_positive, default=10.0,
                   help="seconds to wait for each answer (default: 10; the helper itself waits 60)")
    p.add_argument("--focus", action="store_true",
                   help="ask for focus once and check that the plugin takes the marker away "
                        "(the plugin brings the application to the front)")
    p.add_argument("--focus-timeout", type=_positive, default=2.0,
                   help="seconds the plugin has to take the focus marker away (default: 2)")
    p.add_argument("--json", action="store_true", help="print one JSON document instead of lines")
    args = p.parse_args(argv)
    if args.count < 1:
        p.error("--count: expected at least 1")
    return args


def run(args: argparse.Namespace, say: Callable[[str], None]) -> Tuple[List[Finding], dict]:
    ipc_dir: Path = args.ipc_dir or default_ipc_dir()
    info = {"ipc_dir": str(ipc_dir), "helper_port": None, "actions": None, "seconds": args.seconds}
    if not ipc_dir.is_dir():
        return [_bad("FAIL", "IPC directory", f"{ipc_dir} does not exist", "start the plugin (or the helper) first, "
                     "or give the directory the plugin uses with --ipc-dir", DOC_DIR)], info
    findings = [_ok("IPC directory", str(ipc_dir))]

    port, why_not = (None, "--direct given") if args.direct else find_helper(ipc_dir, args.port)
    info["helper_port"] = port
    driver = HelperDriver(port) if port is not None else DirectDriver(ipc_dir)
    say(f"plugin_check: IPC directory {ipc_dir}")
    if args.action is not None:
        say(f"plugin_check: actions go {driver.describe()}" + (f" ({why_not})" if why_not else ""))
        info["actions"] = "helper" if port is not None else "direct"
    say(f"plugin_check: watching for {args.seconds:g} s")

    sampler = HeartbeatSampler(ipc_dir)
    watcher = ExchangeWatcher(ipc_dir)
    thumbs = ThumbWatcher(ipc_dir / THUMBS)
    started = time.monotonic()
    sampler.start()
    watcher.start()
    thumbs.start()
    results: List[ActionResult] = []
    quiet_from = started
    focus_error, focus_placed, focus_was_there = "", 0.0, False
    owner = OwnRequests(_arg_bytes(args.action), args.param) if args.action is not None else None
    try:
        if args.focus:  # first, so that the plugin's reaction overlaps the actions
            marker = ipc_dir / FOCUS_MARKER
            focus_was_there = os.path.lexists(marker)
            focus_error = driver.focus(ipc_dir)
            focus_placed = time.monotonic()
            if not focus_error:
                sampler.focus_marker = marker
        if args.action is not None:
            for i in range(1, args.count + 1):
                r = driver.action(i, owner.action, args.param, args.answer_timeout, watcher, owner)
                results.append(r)
                if not r.answered:
                    explain_no_answer(r, ipc_dir, watcher)
                    break
            quiet_from = time.monotonic()
        end = max(started + args.seconds, quiet_from + SETTLE if results else 0)
        while time.monotonic() < end or (args.focus and not focus_error and sampler.focus_gone is None
                                         and time.monotonic() < focus_placed + args.focus_timeout):
            time.sleep(SAMPLE_INTERVAL)
        # A heartbeat caught mid-write at the very end would look malformed: let it finish.
        wait_until = time.monotonic() + 0.5
        while time.monotonic() < wait_until and sampler.samples and sampler.samples[-1].data is not None \
                and sampler.samples[-1].data and looks_cut_short(sampler.samples[-1].data):
            time.sleep(SAMPLE_INTERVAL)
    finally:
        sampler.stop()
        watcher.stop()
        thumbs.stop()
    watcher.look()
    thumbs.look()

    findings += HeartbeatReport(sampler.samples, time.monotonic() - started, _listing(ipc_dir)).findings()
    findings.append(close_finding(sampler))
    if args.action is not None:
        findings += action_findings(results, args.count, watcher, port is not None)
    else:
        findings.append(_skip("actions", "no --action given"))
    findings += leftover_findings(ipc_dir, results, owner, port is not None)
    if args.focus:
        gone = sampler.focus_gone
        within = gone is not None and gone - focus_placed <= args.focus_timeout
        findings.append(focus_finding(focus_error, int((gone - focus_placed) * 1000) if within else None,
                                      args.focus_timeout, focus_was_there))
    else:
        findings.append(_skip("focus marker", "not asked (--focus brings the application to the front)"))
    findings += thumbnail_findings(ipc_dir / THUMBS, thumbs)
    return findings, info


def _line(f: Finding) -> str:
    text = f"{f.status:<5} {f.check:<24} {f.detail}"
    if f.status in ("warn", "FAIL"):
        text += f"{'' if f.detail.endswith(('?', '.')) else '.'} Fix: {f.fix}. See docs/protocol.md, \"{f.doc}\"."
    return text


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    if hasattr(sys.stdout, "reconfigure"):  # a Windows console may not take every character of a path
        sys.stdout.reconfigure(errors="backslashreplace")
    say = (lambda _: None) if args.json else (lambda line: print(line, flush=True))
    findings, info = run(args, say)
    counts = {s: sum(1 for f in findings if f.status == s) for s in ("ok", "warn", "FAIL")}
    summary = f"{counts['ok']} passed, {counts['warn']} warnings, {counts['FAIL']} failed"
    if args.json:
        print(json.dumps({**info, "checks": [vars(f) for f in findings], "passed": counts["ok"],
                          "warnings": counts["warn"], "failed": counts["FAIL"]}, indent=2))
    else:
        for f in findings:
            print(_line(f))
        print(summary)
    return 1 if counts["FAIL"] else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
