"""Paths longer than Windows' old 260-character limit: a deep web root, files
of an IPC directory in a deep temporary directory and an executable in a
deep directory all work, and the log shows each path as it was given."""
import json
import re
import shutil
import time

import conftest
from conftest import HELPER_CMD, Server, get, os_path

LONG = 300
# The system reports a temporary directory of at most MAX_PATH characters,
# so the deepest one that can hold the IPC directory is somewhat shorter;
# the IPC directory's own files then lie beyond 260 characters.
DEEP_TEMP = 235


def deep(base, length=LONG):
    """A new directory below base whose path, as the helper sees it, is length characters."""
    path, level = base, 0
    while length - len(os_path(path)) > 60:
        path = path / f"level-{level:02d}-{'d' * 40}"
        level += 1
    path = path / ("e" * (length - len(os_path(path)) - 1))
    path.mkdir(parents=True)
    assert len(os_path(path)) == length
    return path


def test_deep_web_root_and_ipc_directory(tmp_path):
    web = deep(tmp_path / "web")
    (web / "index.html").write_bytes(b"<p>deep</p>")
    (web / "sub").mkdir()
    (web / "sub" / "a.txt").write_bytes(b"in a deep folder")
    tmp = deep(tmp_path / "tmp", DEEP_TEMP)
    s = Server(tmp, web)
    try:
        line = s.wait_for_line(r"\[helper\] listening on ")
        assert f" web_root={os_path(web)} " in line
        assert f" ipc_dir={os_path(s.ipc_dir)} " in line
        assert "\\\\?\\" not in line

        r = get(s, "/")
        assert (r.status, r.body) == (200, b"<p>deep</p>")
        assert get(s, "/sub/a.txt").body == b"in a deep folder"
        listing = get(s, "/sub/")
        assert listing.status == 200 and b'href="a.txt"' in listing.body
        assert get(s, "/sub/missing.txt").status == 404

        # The IPC directory: the thumbnails folder made at start-up, the
        # readiness file, a marker placed by rename, a thumbnail served.
        thumbs = s.ipc_dir / "thumbs"
        assert thumbs.is_dir()
        assert len(os_path(thumbs)) >= 248  # past CreateDirectoryW's limit
        assert len(os_path(s.ipc_dir / "focus-lr-requested.tmp")) > 260
        deadline = time.monotonic() + 10
        while not (s.ipc_dir / "helper-ready.json").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert json.loads((s.ipc_dir / "helper-ready.json").read_bytes())["port"] == s.port
        assert get(s, "/focus-lr", method="POST").status == 204
        assert (s.ipc_dir / "focus-lr-requested").is_file()
        (thumbs / "t.jpg").write_bytes(b"\xff\xd8\xff thumbnail")
        r = get(s, "/thumbs/t.jpg")
        assert (r.status, r.body) == (200, b"\xff\xd8\xff thumbnail")
        s.wait_for_line(re.escape("[helper] thumb served name=/t.jpg status=200 "))
    finally:
        s.stop()


def test_executable_in_a_deep_directory_serves_the_web_folder_beside_it(tmp_path, monkeypatch):
    install = deep(tmp_path / "plugin")
    exe = install / "helper.exe"
    shutil.copy2(HELPER_CMD[-1], exe)
    (install / "web").mkdir()
    (install / "web" / "index.html").write_bytes(b"<p>installed</p>")
    monkeypatch.setattr(conftest, "HELPER_CMD", HELPER_CMD[:-1] + [str(exe)])
    # "-web=" after Server's own -web leaves the option unset: the web folder
    # beside the executable is served.
    s = Server(tmp_path, tmp_path / "unused", extra_args=["-web="])
    try:
        line = s.wait_for_line(r"\[helper\] listening on ")
        assert f" web_root={os_path(install / 'web')} " in line
        r = get(s, "/")
        assert (r.status, r.body) == (200, b"<p>installed</p>")
    finally:
        s.stop()
