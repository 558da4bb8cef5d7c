"""A small WebSocket client (RFC 6455) on the standard library, for the
black-box tests of /socket: the opening handshake with any headers, text
and raw frames out (masked, as a browser sends them), frames in, pings
answered."""
import base64
import hashlib
import json
import os
import socket
import struct
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA


class Refused(Exception):
    """The server answered the handshake with something other than 101."""

    def __init__(self, status, headers, body):
        super().__init__(f"handshake refused: {status} {body!r}")
        self.status, self.headers, self.body = status, headers, body


class Closed(Exception):
    """The server closed the socket: a close frame (code) or the connection's end (None)."""

    def __init__(self, code, reason=b""):
        super().__init__(f"socket closed: {code} {reason!r}")
        self.code, self.reason = code, reason


class WebSocket:
    def __init__(self, port, path="/socket", headers=None, host=None, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        fields = {"Host": host or f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
                  "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13",
                  "Origin": f"http://{host or f'127.0.0.1:{port}'}"}
        fields.update(headers or {})
        head = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items() if v is not None)
        self.sock.sendall(head.encode("latin-1") + b"\r\n")
        status, response_headers, body = self._read_handshake_reply()
        if status != 101:
            self.sock.close()
            raise Refused(status, response_headers, body)
        expected = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        assert response_headers.get("sec-websocket-accept") == expected, response_headers
        self.headers = response_headers

    def _fill(self, deadline=None):
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("nothing from the server in time")
            self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionError:
            chunk = b""
        if not chunk:
            raise Closed(None)
        self.buf += chunk

    def _exact(self, n, deadline):
        while len(self.buf) < n:
            self._fill(deadline)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _read_handshake_reply(self):
        deadline = time.monotonic() + 10
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        body = b""
        if status != 101 and "content-length" in headers:
            body = self._exact(int(headers["content-length"]), deadline)
        return status, headers, body

    # ---- out

    def send_frame(self, opcode, payload: bytes, fin=True):
        self.sock.sendall(self.masked_frame(payload, opcode, fin))

    @staticmethod
    def masked_frame(payload: bytes, opcode=TEXT, fin=True):
        """One frame as a client sends it."""
        mask = os.urandom(4)
        first = (0x80 if fin else 0) | opcode
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", first, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", first, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", first, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return head + mask + masked

    def send_text(self, text: str):
        self.send_frame(TEXT, text.encode())

    def send_json(self, value):
        self.send_text(json.dumps(value))

    def close(self, code=1000):
        try:
            self.send_frame(CLOSE, struct.pack("!H", code))
        except OSError:
            pass
        self.sock.close()

    # ---- in

    def _raw_frame(self, deadline):
        b0, b1 = self._exact(2, deadline)
        assert not b1 & 0x80, "a server's frames are not masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exact(2, deadline))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exact(8, deadline))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._exact(n, deadline)

    def recv_frame(self, timeout=10):
        """The next whole message as (opcode, payload), fragments joined;
        pings are answered on the way."""
        deadline = time.monotonic() + timeout
        opcode, payload = None, b""
        while True:
            fin, op, data = self._raw_frame(deadline)
            if op == PING:
                self.send_frame(PONG, data)
                continue
            if op == CLOSE:
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                raise Closed(code, data[2:])
            if op == PONG:
                continue
            if opcode is None:
                opcode = op
            payload += data
            if fin:
                return opcode, payload

    def recv_json(self, timeout=10):
        opcode, payload = self.recv_frame(timeout)
        assert opcode == TEXT, f"a binary frame: {payload[:80]!r}"
        return json.loads(payload)

    def recv_type(self, kind, timeout=10):
        """The next message of that type; the others on the way are kept in skipped."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.recv_json(max(0.0, deadline - time.monotonic()))
            if message["type"] == kind:
                return message
            self.skipped = getattr(self, "skipped", []) + [message]

    def closed_by_server(self, timeout=10):
        """The close code (None: the connection ended without one) once the server closes."""
        try:
            while True:
                self.recv_frame(timeout)
        except Closed as e:
            return e.code
