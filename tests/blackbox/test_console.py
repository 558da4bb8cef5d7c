"""The log on a console: under Wine, standard error in a terminal is a
console, so log lines take the console's UTF-16 path, not the byte path
that a pipe gets. tmux gives the helper that terminal and reads it back."""
import os
import re
import shlex
import shutil
import socket
import subprocess
import urllib.parse

import pytest

from conftest import HELPER_CMD, IS_WINE, START_TIMEOUT, free_port, get, os_path, wait_until

pytestmark = [
    pytest.mark.skipif(not IS_WINE, reason="the console branch is the Windows one"),
    pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux"),
]

# Only characters of the Basic Multilingual Plane: Wine's terminal output
# shows a surrogate pair as two U+FFFD, whatever the program wrote (the pair
# is covered by the UTF-16 conversion's unit tests).
NAME = "/caf\u00e9-\u2713.jpg"


class ConsoleHelper:
    """helper.exe in a detached tmux pane of its own tmux server."""

    def __init__(self, tmp, web):
        self.socket_path = tmp / "tmux.sock"
        # Its own settings, none of the user's; the pane stays after the
        # helper ends, so that a listen error can be read.
        self.config = tmp / "tmux.conf"
        self.config.write_text("set-option -g remain-on-exit on\n")
        self.env = dict(os.environ)
        self.env.update(TMPDIR=str(tmp), LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("TMUX", None)
        self.env["TMP"] = self.env["TEMP"] = self.env["HELPER_TEMP"] = os_path(tmp)
        self.env.setdefault("WINEDEBUG", "-all")
        # A lost race for the port ends the helper with a listen error.
        for _ in range(3):
            self.port = free_port()
            command = HELPER_CMD + ["-port", str(self.port), "-web", os_path(web)]
            self.tmux("new-session", "-d", "-s", "helper", "-x", "250", "-y", "50", shlex.join(command))
            assert wait_until(lambda: re.search(r"listening on |listen error: ", self.screen()), interval=0.2), \
                self.screen()
            if "listening on " in self.screen():
                return
            self.stop()
        raise AssertionError(f"no free port after 3 attempts: {self.screen()}")

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", str(self.socket_path), "-f", str(self.config), *args], env=self.env,
                              check=check, capture_output=True, text=True, encoding="utf-8", errors="replace")

    def screen(self):
        """The pane's text, wrapped lines joined."""
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "helper", check=False).stdout

    def connect(self, timeout=START_TIMEOUT):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def stop(self):
        self.tmux("kill-server", check=False)


def test_console_log_line_shows_the_thumbnail_name(tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    helper = ConsoleHelper(tmp_path, web)
    try:
        r = get(helper, "/thumbs" + urllib.parse.quote(NAME))
        assert r.status == 404
        assert wait_until(lambda: "thumb served " in helper.screen(), interval=0.2), helper.screen()
        line = next(line for line in helper.screen().splitlines() if "thumb served " in line)
        assert f" name={NAME} status=404 " in line, line
    finally:
        helper.stop()
