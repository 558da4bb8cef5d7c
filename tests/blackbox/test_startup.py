"""Start-up: command line, paths, thumbnails directory, listening socket."""
import re
import socket

import pytest

from conftest import HELPER_CMD, IS_WINE, Server, free_port, os_path

LISTING_START = "Usage of "


def test_no_arguments_uses_defaults(default_port, start_helper, scratch):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", 9417))
        except OSError:
            pytest.skip("port 9417 is taken on this machine")
    h = start_helper([])
    listening = h.wait_for_line(r"listening on ")
    first, second = h.lines[:2]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[helper\] version \(unknown\)", first)
    assert second == listening
    exe_dir = HELPER_CMD[-1].rsplit("/", 1)[0]
    sep = "\\" if IS_WINE else "/"
    expected_web = os_path(__import__("pathlib").Path(exe_dir).resolve()) + sep + "web"
    assert f"[helper] listening on 127.0.0.1:9417 web_root={expected_web} " in listening
    assert f" ipc_dir={os_path(scratch / 'lr-marlowick')} pid=" in listening
    assert (scratch / "lr-marlowick" / "thumbs").is_dir()
    with socket.create_connection(("127.0.0.1", 9417), timeout=10):
        pass


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help=x"]])
def test_help_lists_options_and_exits_0(start_helper, args):
    h = start_helper(args)
    assert h.wait_exit() == 0
    text = "\n".join(h.lines)
    assert text.startswith(LISTING_START)
    assert "  -port int\n    \tHTTP port to listen on (localhost) (default 9417)" in text
    assert ("  -version string\n    \tPlugin version string (e.g. '0.1.0 build 20') \u2014 for logging only."
            ' (default "(unknown)")') in text
    assert "  -web " in text
    assert not (h.tmp / "lr-marlowick").exists()


@pytest.mark.parametrize("args, message", [
    (["-port", "08080"], 'invalid value "08080" for flag -port: parse error'),
    (["-port", "9223372036854775808"], 'invalid value "9223372036854775808" for flag -port: value out of range'),
    (["-x"], "flag provided but not defined: -x"),
    (["-port"], "flag needs an argument: -port"),
    (["---port", "1"], "bad flag syntax: ---port"),
])
def test_command_line_errors_exit_2(start_helper, args, message):
    h = start_helper(args)
    assert h.wait_exit() == 2
    assert h.lines[0] == message
    assert h.lines[1].startswith(LISTING_START)
    assert not (h.tmp / "lr-marlowick").exists()


@pytest.mark.parametrize("port", ["70000", "-1"])
def test_unusable_port_fails_to_listen(start_helper, port):
    h = start_helper(["-port", port])
    assert h.wait_exit() == 1
    assert re.search(rf"\[helper\] listen error: .*127\.0\.0\.1:{port}", h.lines[-1])


def test_second_helper_on_a_taken_port_fails(scratch, start_helper):
    web = scratch / "web"
    web.mkdir()
    first = Server(scratch, web)
    try:
        second_tmp = scratch / "second"
        second_tmp.mkdir()
        second = start_helper(["-port", str(first.port)], tmp=second_tmp)
        assert second.wait_exit() == 1
        assert "[helper] listen error: " in second.lines[-1]
        assert not (second_tmp / "lr-marlowick" / "helper-ready.json").exists()
        assert first.proc.poll() is None
    finally:
        first.stop()


def test_file_in_place_of_thumbs_fails_mkdir(scratch, start_helper):
    (scratch / "lr-marlowick").mkdir()
    (scratch / "lr-marlowick" / "thumbs").write_text("in the way")
    h = start_helper(["-port", str(free_port())])
    assert h.wait_exit() == 1
    assert re.search(r"\[helper\] mkdir failed: .*thumbs", h.lines[-1])


def test_relative_web_root_is_logged_unchanged(start_helper):
    h = start_helper(["-port", str(free_port()), "-web", "relative\\dir", "-version", "0.1.0 build 20"])
    h.wait_for_line("listening on")
    assert h.lines[0].endswith(" [helper] version 0.1.0 build 20")
    assert " web_root=relative\\dir " in h.lines[1]


def test_parsing_stops_at_first_non_option(start_helper):
    port = free_port()
    h = start_helper(["-port", str(port), "run", "-port", "1"])
    assert f"listening on 127.0.0.1:{port} " in h.wait_for_line("listening on")
