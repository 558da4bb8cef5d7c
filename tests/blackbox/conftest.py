"""Starts the built helper (native, or helper.exe under Wine) with a scratch
temporary directory, a free port and a scratch web root, and talks to it."""
import collections
import fcntl
import itertools
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from plugin_sim import Simulator  # noqa: E402

# HELPER_CMD: the command that runs the helper, e.g. "build/native/helper"
# or "wine build/win/helper.exe". HELPER_KIND: "native" or "wine".
HELPER_CMD = shlex.split(os.environ.get("HELPER_CMD", str(REPO / "build/native/helper")))
HELPER_KIND = os.environ.get("HELPER_KIND", "native")
IS_WINE = HELPER_KIND == "wine"
START_TIMEOUT = 60 if IS_WINE else 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def os_path(path: Path) -> str:
    """The path as the helper sees it: Wine maps / to Z:\\."""
    return "Z:" + str(path).replace("/", "\\") if IS_WINE else str(path)


class Helper:
    """One running helper process and what it wrote to standard error."""

    def __init__(self, args, tmp: Path, env_extra=None, stop_reading_after=None, preexec_fn=None):
        """stop_reading_after: a regular expression; once a line matches it,
        standard error is left unread (a host that never reads the pipe)
        until resume_reading(). preexec_fn runs in the child before the
        helper starts (resource limits)."""
        self.tmp = tmp
        self.ipc_dir = tmp / "lr-marlowick"
        env = dict(os.environ)
        env["TMPDIR"] = str(tmp)
        # Wine's TEMP and TMP expand HELPER_TEMP (scripts/wine-prefix.sh).
        env["TMP"] = env["TEMP"] = env["HELPER_TEMP"] = os_path(tmp)
        env.setdefault("WINEDEBUG", "-all")
        env.update(env_extra or {})
        self.proc = subprocess.Popen(HELPER_CMD + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                     preexec_fn=preexec_fn)
        self._lines = []
        self._first = 0  # lines before this index belong to earlier tests
        self._cond = threading.Condition()
        self._stop_reading_after = re.compile(stop_reading_after) if stop_reading_after else None
        self._resume = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
            if self._stop_reading_after and self._stop_reading_after.search(line):
                self._stop_reading_after = None
                self._resume.wait()
        with self._cond:
            self._cond.notify_all()

    def resume_reading(self):
        self._resume.set()

    @property
    def lines(self):
        with self._cond:
            return self._lines[self._first:]

    @property
    def all_lines(self):
        """Every line so far, those of earlier tests included."""
        with self._cond:
            return list(self._lines)

    def forget_lines(self):
        """From now on lines and wait_for_line see only lines written later."""
        with self._cond:
            self._first = len(self._lines)

    def wait_for_line(self, pattern, timeout=START_TIMEOUT):
        """The first stderr line matching the regular expression."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[self._first:]:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}; got {self._lines!r}")
                self._cond.wait(min(left, 0.2))

    def wait_exit(self, timeout=START_TIMEOUT):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.resume_reading()
        self.wait_exit()


class Server(Helper):
    """A helper that is up and serving on its own free port."""

    START_ATTEMPTS = 5
    LAST_START_LINE = r"\[helper\] file bodies "

    def __init__(self, tmp: Path, web_root: Path, extra_args=(), unread_after_start=False, preexec_fn=None):
        """unread_after_start: standard error is left unread once the
        start-up lines are in, until resume_reading()."""
        self.web_root = web_root
        # free_port lets the port go before the helper takes it, and other
        # workers pick ports too: a helper that lost the race says so and
        # exits, and starts again on another port.
        for attempt in range(self.START_ATTEMPTS):
            self.port = free_port()
            super().__init__(["-port", str(self.port), "-web", os_path(web_root), *extra_args], tmp,
                             stop_reading_after=self.LAST_START_LINE if unread_after_start else None,
                             preexec_fn=preexec_fn)
            line = self.wait_for_line(r"\[helper\] (listening on |listen error: )")
            if "listening on " in line:
                # The last start-up line: later lines belong to the test.
                self.wait_for_line(self.LAST_START_LINE)
                return
            self.stop()
        raise AssertionError(f"no free port after {self.START_ATTEMPTS} attempts; last log: {self.lines!r}")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def connect(self, timeout=START_TIMEOUT):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)


@pytest.fixture
def scratch(tmp_path):
    return tmp_path


@pytest.fixture
def start_helper(tmp_path):
    """Starts helpers with the given arguments; all are stopped at the end."""
    started = []

    def start(args=(), tmp=None, env_extra=None):
        h = Helper(args, tmp or tmp_path, env_extra)
        started.append(h)
        return h

    yield start
    for h in started:
        h.stop()


@pytest.fixture
def server(tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    s = Server(tmp_path, web)
    yield s
    s.stop()


@pytest.fixture
def plugin(server):
    """A simulated plugin on the IPC directory of the test's `server`."""
    sim = Simulator(server.ipc_dir, create_dir=False)
    yield sim
    sim.stop()


@pytest.fixture(scope="module")
def module_server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("shared")
    web = tmp / "web"
    web.mkdir()
    s = Server(tmp, web)
    yield s
    s.stop()


@pytest.fixture
def shared_server(module_server):
    """The module's one helper, for modules whose tests need no fresh process
    (a start costs seconds under Wine): each test sees an IPC directory with
    only what the helper made at start-up, and only its own log lines."""
    assert module_server.proc.poll() is None, f"the module's helper has exited: {module_server.lines!r}"
    reset_ipc_dir(module_server.ipc_dir)
    module_server.forget_lines()
    return module_server


def reset_ipc_dir(ipc: Path):
    """Back to the state after start-up: the readiness file and an empty thumbs."""
    if not ipc.is_dir():
        ipc.mkdir(mode=0o700)
    for entry in ipc.iterdir():
        if entry.name == "helper-ready.json":
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    (ipc / "thumbs").mkdir(mode=0o700)


@pytest.fixture
def default_port():
    """Held by a test whose helper listens on the default port: the suites
    of the different builds may run at the same time, on one machine. Ask
    for it before start_helper, so that it is let go after the helper stops."""
    with open("/tmp/helper-blackbox-default-port.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# ---- raw HTTP ---------------------------------------------------------------

class Response:
    def __init__(self, status, reason, headers, body, version):
        self.status, self.reason, self.headers, self.body, self.version = status, reason, headers, body, version

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def has(self, name):
        return any(k.lower() == name.lower() for k, _ in self.headers)


class RawReader:
    """Reads HTTP/1.x responses from a socket, framing included."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_response(self, head_request=False):
        status_line = self._line().decode("latin-1")
        version, status, reason = (status_line.split(" ", 2) + [""])[:3]
        headers = []
        while True:
            line = self._line()
            if not line:
                break
            k, v = line.decode("latin-1").split(":", 1)
            headers.append((k, v.strip()))
        r = Response(int(status), reason, headers, b"", version)
        code = int(status)
        if head_request or code in (204, 304) or 100 <= code < 200:
            return r
        if (r.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exact(size)
                self._exact(2)
            r.body = body
        elif r.header("Content-Length") is not None:
            r.body = self._exact(int(r.header("Content-Length")))
        else:
            try:
                while True:
                    self._fill()
            except (EOFError, ConnectionError):
                pass
            r.body, self.buf = self.buf, b""
        return r

    def closed(self, timeout=5):
        """True when the server closes the connection (EOF or reset)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionError:
            return True
        except socket.timeout:
            return False


def raw_exchange(server, data: bytes, head_request=False, timeout=START_TIMEOUT):
    """Sends raw bytes on a new connection and reads one response."""
    with server.connect(timeout) as sock:
        sock.sendall(data)
        return RawReader(sock).read_response(head_request)


def get(server, path, method="GET", headers=None, version="1.1", body=b"", timeout=START_TIMEOUT):
    hdrs = {"Host": f"127.0.0.1:{server.port}", "Connection": "close"}
    hdrs.update(headers or {})
    if body:
        hdrs["Content-Length"] = str(len(body))
    head = f"{method} {path} HTTP/{version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items() if v is not None)
    return raw_exchange(server, head.encode("latin-1") + b"\r\n" + body, head_request=(method == "HEAD"),
                        timeout=timeout)


# ---- the guard's refusal lines -------------------------------------------------

REFUSAL_LINE = re.compile(r"\[helper\] request refused reason=(\S+) method=\S+ path=(.*?)"
                          r"(?: repeated=(\d+)| repeated_any_path=(\d+))?$")


def refusals_logged(lines):
    """How many refusals the guard's lines stand for, by (reason, path): a
    line within a second of the last one for its pair is held back and
    counted in the pair's next line (repeated=N). Lines coalesced by reason
    alone (repeated_any_path=N) count under (reason, None)."""
    counts = collections.Counter()
    for line in lines:
        m = REFUSAL_LINE.search(line)
        if m:
            reason, path, repeated, any_path = m.groups()
            counts[(reason, None if any_path else path)] += int(repeated or any_path or 1)
    return counts


def expect_refusals(server, expected: collections.Counter, timeout=START_TIMEOUT):
    """Every refusal in `expected`, and no other, in the server's log; a held
    count goes out at most a second after the line before it."""
    got = lambda: +refusals_logged(server.all_lines)  # noqa: E731
    assert wait_until(lambda: got() == +expected, timeout), (dict(got()), dict(expected))


# ---- waiting without fixed sleeps --------------------------------------------

def wait_until(condition, timeout=START_TIMEOUT, interval=0.02):
    """True once condition() holds, False if it did not within the timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


_sentinels = itertools.count()


def sentinel(server):
    """Sends a request that logs a line of its own and waits for that line.
    Lines and files that earlier requests cause come before it, so an absence
    checked afterwards is real, where a sleep may simply have been too short."""
    marker = f"/sentinel-{os.getpid()}-{next(_sentinels)}.jpg"
    get(server, "/thumbs" + marker)
    server.wait_for_line(re.escape(f"name={marker} "))
