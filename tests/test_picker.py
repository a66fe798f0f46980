"""The picker that a bare `kiv` opens, on a real terminal."""

import os
import signal

import pytest

from daemons import Daemon
from endpoints import BASH_ADAPTER, ask_shell, detach, endpoint, start_shell, wait_online
from harnesses import record
from messaging import open_access
from subnets import advertise, form_subnet
from testbed import wait_until
from tmux_window import TmuxWindow


def browse(node, name):
    """The picker, with that endpoint of this node selected by a filter."""
    picker = node.terminal("kiv")
    picker.wait_for("Available endpoints:")
    picker.press("right")
    picker.type(f"/{name}\r")
    picker.wait_for(f"/{name}  kept")
    return picker


def stopped_shell(node, name):
    start_shell(node, name)
    endpoint(node, "stop", name)


def is_restored(terminal):
    return not (terminal.is_raw or terminal.screen.alternate or terminal.screen.cursor.hidden)


def test_creates_an_endpoint_and_hands_over_the_keys_typed_ahead(node):
    open_access(node)
    node.kiv("adapter", "add", BASH_ADAPTER)
    picker = node.terminal("kiv")
    picker.wait_for("❯ bash")
    assert picker.screen.title == "KIV Endpoint Picker"
    picker.type("\r太郎!")
    picker.wait_for("invalid: endpoint id has a disallowed character")
    picker.type("\x7f\recho $((6 * 7))-$KIV_ENDPOINT_ID\r")
    picker.wait_for("42-太郎")
    detach(picker)

    picker = browse(node, "郎")
    picker.type("\r\r")
    assert ask_shell(picker, "$KIV_ENDPOINT_ID") == "太郎"


def test_resumes_a_prior_session(node):
    stopped_shell(node, "bob")
    session = record(node, "bob")["session_id"]
    picker = browse(node, "bob")
    picker.press("enter", "down", "enter")
    picker.wait_for(f"(…{session[-5:]})")
    picker.press("enter")
    assert ask_shell(picker, "$FEN_SESSION_ID") == session


def test_a_session_whose_adapter_is_gone_is_not_resumed(node):
    stopped_shell(node, "bob")
    log = node.home / "fenery/bob/sessions.log"
    log.write_text('{"ts":"then","session_id":"s1","trigger":"boot","adapter":"gone"}\n')
    picker = browse(node, "bob")
    picker.press("enter", "down", "enter", "enter")
    assert picker.wait(1).text.startswith("RESUME_ADAPTER_UNREGISTERED:bob: ")
    assert record(node, "bob")["adapter"] == "bash"


def test_changes_the_adapter_writes_a_shortcut_and_starts_headless(node):
    stopped_shell(node, "bob")
    node.write(node.home / "adapters/bash/profiles/quiet.toml", "")
    picker = browse(node, "bob")
    picker.press("enter", "down", "down", "enter", "down", "enter")
    picker.wait_for("✓ harness adapter set: bash:quiet")
    assert record(node, "bob")["adapter"] == "bash:quiet"
    picker.press("up", "up")
    picker.type("s")
    picker.wait_for("✓ shortcut written: ")
    picker.type("h")
    assert "ENDPOINT_RUN:bob" in picker.wait().text
    wait_online(node, "bob")
    assert ask_shell(node.terminal("./kiv-bob"), "$KIV_ENDPOINT_ID") == "bob"


def test_purges_the_filtered_endpoint(node):
    stopped_shell(node, "ann")
    stopped_shell(node, "bob")
    picker = browse(node, "bb")
    picker.type("x")
    picker.wait_for("Purge bob?")
    picker.type("\r/\x7f\x7f\r")
    picker.wait_for("❯ ▢ ann")
    assert "bob" not in picker.text and not (node.home / "fenery/bob").exists()
    picker.type("x\r")
    picker.wait_for("PURGED:ann")
    assert "no endpoints — press n to create" in picker.text


def test_a_kept_filter_stays_in_sight_with_the_keys(node):
    stopped_shell(node, "ann")
    stopped_shell(node, "pick")
    window = TmuxWindow(node, "kiv", rows=24, columns=80)
    keys = "←→ category · ↑↓ item · enter options · esc menu · / filter · n new"
    kept = "/pick  kept · / edits it"
    hint = ["no endpoint matches /pick", "/ edits the filter"]

    def bottom(*shown):
        wait_until(lambda: window.lines[-len(shown):] == list(shown), f"{shown!r} at the bottom")

    def hinted():
        wait_until(lambda: all(any(text in line for line in window.lines) for text in hint))

    window.wait_for("Available endpoints:")
    window.press("Right")
    window.type("/pick")
    bottom("/pick_")
    window.press("Enter")
    bottom(kept, keys + " · x purge")
    window.type("x")
    window.wait_for("Purge pick?")
    window.press("Enter")
    bottom(kept, "PURGED:pick")
    hinted()
    window.press("Escape")
    bottom("↑↓ choice · enter open it · esc quit")
    window.press("Down", "Enter")
    bottom(kept, keys)
    hinted()
    # Typing again, the filter is edited where it stands, and the list answers each key.
    window.type("/")
    bottom("/pick_")
    window.wait_for("Backspace erases a letter")
    window.press("BSpace")
    bottom("/pic_")
    window.press("BSpace", "BSpace", "BSpace", "Enter")
    window.wait_for("❯ ▢ ann")
    bottom(keys + " · x purge")


def test_another_nodes_row_never_reaches_the_local_namesake(node):
    form_subnet(node)
    # Read by the brain when it starts. Without the pump, no pass drops the row of a node unheard.
    Daemon(node).configure(peer_pump=False)
    advertise(node, "home", "bob", "f" * 64, node_label="far")
    start_shell(node, "bob")
    picker = node.terminal("kiv", columns=200)
    picker.wait_for("Available endpoints:")
    picker.press("left", "down", "enter")
    picker.wait_for("online • far (ffffffff…)")
    picker.press("enter")
    assert "bob@ffffffff" in picker.wait(None).text
    assert not record(node, "bob").get("controlled")


def test_the_bottom_line_says_what_enter_and_esc_do_there(node):
    stopped_shell(node, "bob")
    picker = node.terminal("kiv")
    # What each key leads to, and what the bottom line says of it there.
    for key, shown, legend in [
        (None, "Available endpoints:", "↑↓ item · enter options · esc menu · / filter"),
        ("right", "❯ ▢ bob", "enter options · esc menu"),
        ("enter", "Confirm selection", "enter do it · esc back to the list"),
        ("escape", "Available endpoints:", "enter options · esc menu"),
        ("escape", "What kind of endpoint?", "↑↓ choice · enter open it · esc quit"),
        ("enter", "Choose your harness adapter", "enter name the endpoint · esc back to the menu"),
        ("enter", "New bash endpoint", "enter create it · esc back to the adapters"),
        ("escape", "Choose your harness adapter", "esc back to the menu"),
        ("escape", "What kind of endpoint?", "esc quit"),
    ]:
        if key:
            picker.press(key)
        picker.wait_for(shown)
        wait_until(lambda: legend in picker.lines[-1], f"{legend!r} at the bottom")
    picker.press("escape")
    picker.wait()


def test_follows_a_resize_without_clearing(node):
    picker = node.terminal("kiv")
    picker.wait_for("(no harness adapters registered — `kiv adapter list`)")
    picker.resize(10, 60)
    wait_until(lambda: picker.lines[8] == "└" + "─" * 58 + "┘")
    assert b"\x1b[2J" not in picker.raw


@pytest.mark.parametrize("way_out", ["escape", "ctrl-c", "signal"])
def test_restores_the_terminal(node, way_out):
    picker = node.terminal("kiv")
    picker.wait_for("Choose your harness adapter")
    picker.press("escape")
    picker.wait_for("What kind of endpoint?")
    assert picker.is_raw and picker.screen.alternate
    if way_out == "signal":
        os.kill(picker.pid, signal.SIGTERM)
        picker.wait(None)
    else:
        picker.press(way_out)
        picker.wait()
    assert is_restored(picker) and picker.text == ""


def test_without_a_terminal_on_both_sides_there_is_only_help(node):
    for command in ("kiv </dev/null", "kiv | cat"):
        assert b"Usage:" in node.terminal("sh", "-c", command).wait().raw
