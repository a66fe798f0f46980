"""`kiv adapter`, as an adapter's author uses it."""

import json
import shutil

import pytest

from adapters import add_adapter, manifest

DEMO = """
host_binaries = ["AgentX.exe", "agenty"]
[strings]
greeting = "hello from {adapter_dir}"
data = { list = ["a", 2.5, true], day = 2024-02-29, count = 5 }
[[hints]]
keywords = ["deploy", "ship"]
text = "Ask first."
[profiles.quiet]
adapter.version = "1.2-quiet"
hints = []
"""
DELEGATED = "[update]\navenue = 'delegated'\ncommand = 'installer'\n"
INSTALLS = DELEGATED + "self_verifies = true\n"
FILE_PULL = "[update]\navenue = 'file_pull'\nrepo = 'o/r'\npath_regex = '.'\n"
A_KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"


@pytest.fixture
def adapter(node):
    """Runs a verb, far from where the adapters' sources lie."""
    return lambda *args, **options: node.kiv("adapter", *args, cwd="/", **options)


def test_an_adapter_from_add_to_remove(node, adapter):
    assert adapter("list").out == "no adapters registered\n"
    assert add_adapter(node, "colour = 'red'" + DEMO).err.splitlines() == [
        "manifest: unknown key [adapter].colour (ignored)",
        "ADAPTER_ADD:demo:Harness:Copy (registered)",
        "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)",
    ]
    assert adapter("create-profile", "demo", "mine").err == (
        "ADAPTER_PROFILE_CREATED:demo:mine (local)\n"
    )
    assert adapter("set-string", "demo:mine", "greeting", 'hi\n"you"').err == (
        "ADAPTER_STRING_SET:demo:mine:greeting\n"
    )
    assert adapter("get-string", "demo:mine", "greeting").out == 'hi\n"you"\n'
    assert adapter("get-string", "demo", "greeting").out == f"hello from {node.dir}/demo\n"
    assert adapter("get-string", "demo:mine", "data").out == (
        '{"count":5,"day":"2024-02-29","list":["a",2.5,true]}\n'
    )

    assert adapter("use", "demo:mine").out == (
        "demo:mine is now the active profile for: agentx, agenty.\n"
    )
    assert adapter("use", "--clear", "agenty").out == (
        "Cleared the active-profile pointer for agenty (agenty).\n"
    )
    assert adapter("remove", "demo").err.splitlines() == [
        "ADAPTER_REMOVE:demo (soft-deregistered; live instances unaffected)",
        "ACTIVE_PROFILE_PRUNED:demo (agentx)",
    ]
    assert adapter("use", "--clear", "demo").out == (
        "No active-profile pointer was set for 'demo'.\n"
    )
    assert adapter("list").out.splitlines() == [
        f"demo: Harness Copy deregistered (from {node.dir}/demo)",
        "  demo:quiet (shipped)",
        "  demo:mine (local)",
    ]
    assert adapter("delete-profile", "demo", "mine").err == "ADAPTER_PROFILE_DELETED:demo:mine\n"


def test_inspection_for_people_and_for_programs(node, adapter):
    assert adapter("list", "--json").json() == {"adapters": []}
    add_adapter(node, DEMO)
    add_adapter(node, DELEGATED, name="lost")
    assert adapter("version", "lost").out == "1.2\n"
    shutil.rmtree(node.dir / "lost")

    columns = ("name", "kind", "mode", "version", "source_dir", "active")
    rows = [
        dict(zip(columns, ("demo", "Harness", "Copy", "1.2", f"{node.dir}/demo", True))),
        dict(zip(columns, ("lost", "Harness", "Pointer", None, f"{node.dir}/lost", True))),
    ]
    assert adapter("list", "--json").out == json.dumps({"adapters": rows}, indent=2) + "\n"
    listed = adapter("list")
    assert listed.out.splitlines()[-1] == f"lost: Harness Pointer active (from {node.dir}/lost)"
    assert listed.err.startswith("ADAPTER_SKIP:lost — adapter 'lost' is registered as a pointer")
    assert adapter("version", "demo:quiet", "--json").json() == {
        "adapter": "demo:quiet",
        "version": "1.2-quiet",
    }
    assert adapter("hints", "demo").out == "[deploy, ship] Ask first.\n"
    assert adapter("hints", "demo:quiet").out == ""
    assert adapter("hints", "demo", "--json").json() == {
        "adapter": "demo",
        "hints": [{"keywords": ["deploy", "ship"], "text": "Ask first.", "regex": False}],
    }


def test_a_damaged_record_is_named_by_the_listing_and_left_as_it_is(node, adapter):
    add_adapter(node)
    add_adapter(node, name="other")
    record = node.home / "adapters" / "demo" / "record.toml"
    record.write_text("name = 'de")
    named = f"ADAPTER_RECORD_UNREADABLE: corrupt adapter record: {record} ("

    listed = adapter("list", status=1)
    assert listed.err.startswith(named) and listed.err.endswith("; the file is left as it is\n")
    assert listed.out.startswith("other: Harness Copy active")
    shown = adapter("list", "--json", status=1)
    assert shown.err.startswith(named)
    assert [row["name"] for row in shown.json()["adapters"]] == ["other"]
    assert record.read_text() == "name = 'de"


def test_a_refusal_says_why_and_changes_nothing(node, adapter):
    add_adapter(node, "kind = 'shell'\n[shell]\nspawn = 'sh'\nrequire_approval = 'always'")
    adapter("create-profile", "demo", "mine", input="strings.kept = 'yes'")
    bad = node.write("bad/manifest.toml", manifest("kind = 'shell'", name="bad"))
    unfillable = node.write("waker/manifest.toml", manifest(
        "kind = 'shell'\n[shell]\nspawn = 'sh'\nwake_command = 'watch {perch_dir}'", name="w"))
    lax = node.write("lax.toml", "shell.require_approval = 'none'")
    git = node.stand_in("git")
    before = node.snapshot()

    for line, status, verdict in [
        ("add", 2, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n"),
        ("add x --github a/b", 2, "ADAPTER_BAD_ARGS: exactly one of"),
        *(
            (f"add --github={repo}", 2, "ADAPTER_BAD_ARGS: repository ")
            for repo in ("..", "a/..", "a/", "a/b/c", "a\\b", "-a/b", "a/b?c")
        ),
        ("add /absent", 1, "ADAPTER_ADD_FAIL: io: /absent: No such file"),
        (f"add {bad}", 1, "ADAPTER_ADD_FAIL: manifest invalid: shell adapter"),
        (f"add {unfillable.parent}", 1, "ADAPTER_ADD_FAIL: manifest invalid: [shell] wake_command: "
         "`{perch_dir}` is not a substitution key kiv-core can fill for a waker"),
        ("remove bad", 1, "ADAPTER_REMOVE_FAIL: adapter not registered: bad\n"),
        ("version bad", 1, "ADAPTER_VERSION_FAIL:bad: adapter not registered: bad\n"),
        ("hints demo:x", 1, "ADAPTER_HINTS_FAIL:demo:x: local profile not found: x\n"),
        ("create-profile demo mine --from /absent", 1, "ADAPTER_PROFILE_SOURCE:/absent: No such"),
        (
            f"create-profile demo mine --from {lax}",
            1,
            "ADAPTER_PROFILE_CREATE_FAIL:demo:mine: manifest invalid: "
            "profile loosens a consent floor: require_approval None is laxer than parent Always",
        ),
        ("delete-profile demo x", 1, "ADAPTER_PROFILE_DELETE_FAIL:demo:x: local profile not"),
        ("get-string bad k", 1, "ADAPTER_STRING_FAIL:bad: adapter not registered: bad\n"),
        ("get-string demo kept", 1, "ADAPTER_STRING_UNSET:demo: no value at 'kept'\n"),
        ("set-string demo k v", 2, "ADAPTER_STRING_NO_TARGET:demo: set-string needs a"),
        ("set-string demo:mine kept.k v", 1, "ADAPTER_STRING_SET_FAIL:demo:mine:kept.k: "),
        ("use demo:mine", 1, "Could not set 'demo:mine' active: adapter 'demo' declares no"),
    ]:
        done = adapter(*line.split(), status=status)
        assert done.err.startswith(verdict) and done.out == "", line

    garbled = node.sh(r"printf '\377' | kiv adapter create-profile demo mine", status=1)
    assert garbled.err.startswith("ADAPTER_PROFILE_SOURCE:stdin: ")
    assert node.snapshot() == before and git() == []


def test_create_profile_does_not_wait_on_a_terminal(node):
    add_adapter(node)
    node.terminal("kiv", "adapter", "create-profile", "demo", "mine").wait()
    assert (node.home / "adapters/demo/profiles/mine.toml").read_text() == ""


def test_a_pointer_that_cannot_be_dropped_is_not_reported_dropped(node, adapter):
    add_adapter(node, DEMO)
    adapter("use", "demo")
    (node.home / "adapters").chmod(0o555)

    cleared = adapter("use", "--clear", "demo", root=False, status=1)
    assert cleared.out == "" and cleared.err.startswith("Could not clear the active-profile")
    removed = adapter("remove", "demo", root=False)
    assert removed.err.splitlines()[1:] == [
        "ACTIVE_PROFILE_PRUNE_FAIL:demo: io: Permission denied (os error 13)"
    ]


def test_an_adapter_with_read_only_strings_can_be_added_again(node, adapter):
    node.write("demo/strings/note", "kept").chmod(0o444)
    add_adapter(node, "[strings]\nnote.file = 'note'")
    adapter("add", node.dir / "demo", root=False)
    assert adapter("get-string", "demo", "note").out == "kept\n"


def test_add_from_github(node, adapter):
    node.write("upstream/manifest.toml", manifest())
    clone = node.home / "adapters/_github/owner-tools"
    git = node.stand_in("git", 'cp -r ~/upstream "$5"; exit ${GIT_STATUS-0}')
    add = ("add", "--github", "owner/tools")

    assert adapter(*add).err.startswith("ADAPTER_ADD:demo:Harness:Copy (registered)\n")
    url = "https://github.com/owner/tools.git"
    assert git() == [["clone", "--depth", "1", url, f"{clone}.staging"]]
    assert adapter(*add, status=2).err.splitlines() == [
        f"ADAPTER_ADD_ALREADY_REGISTERED:demo: already installed at {clone}.",
        "Use `kiv adapter update demo` to refresh it in place (safe stage-then-swap),",
        "or `kiv adapter remove demo` then re-add to replace it.",
    ]

    adapter("remove", "demo")
    left_over = node.write(clone / "left-over", "")
    broken = adapter(*add, env={"GIT_STATUS": 128}, status=1)
    assert broken.err == "ADAPTER_CLONE_FAIL: git exit Some(128)\n"
    assert list(clone.parent.iterdir()) == [clone] and left_over.exists()
    adapter(*add)
    assert not left_over.exists()


def test_an_install_that_does_not_succeed_runs_no_post_step(node, adapter):
    post = node.stand_in("post")
    pending = "ADAPTER_INSTALL_PENDING:demo: {} (payload rides the update engine)".format
    fail = "ADAPTER_INSTALL_FAIL: {}".format
    unusable_key = "unusable [update] signing_key: malformed release: hex length 1 is odd"
    for update, installer, status, verdict in [
        (DELEGATED, "exit 1", 0, pending("UnverifiableDelegated")),
        ("[update]\navenue = 'gh_release'\nrepo = 'o/r'", "", 0, pending("GhReleaseManaged")),
        (f"{FILE_PULL}signing_key = '{A_KEY}'", "", 0, pending("NoPayload")),
        (f"{FILE_PULL}signing_key = 'z'", "", 1, fail(unusable_key)),
        (INSTALLS, "echo out; echo ' bad' >&2; exit 3", 1, fail("exit Some(3) — bad")),
        (INSTALLS, "echo out; exit 3", 1, fail("exit Some(3) — out")),
        (INSTALLS, "kill -9 $$", 1, fail("exit None")),
    ]:
        node.stand_in("installer", installer)
        done = add_adapter(node, update + "\npost.command = 'post'", status=status)
        assert done.err.splitlines()[1:] == [verdict]
        adapter("version", "demo")
    assert post() == []


def test_the_post_step_chooses_the_notice(node):
    node.stand_in("installer")
    update = INSTALLS + 'message = "Now **ready**.\\n"\n'
    assert add_adapter(node, update).out == "Now ready.\n"

    update += "post.command = 'post {adapter_name}'"
    missing = add_adapter(node, update, status=1)
    assert "\nADAPTER_UPDATE_POST_FAIL:demo: post-step did not run: failed to spawn" in missing.err

    failure = "ADAPTER_UPDATE_POST_FAIL:demo: post-step exited Some(3) — boom"
    for script, notice, complaints in [
        ("true", "", []),
        ("echo ' !!update-message!!'", "Now ready.\n", []),
        ('echo "Restart **$1**."', "Restart demo.\n", []),
        ("echo mine; echo boom >&2; exit 3", "Now ready.\n", [failure]),
    ]:
        node.write("demo/post", f"#!/bin/sh\ncat >~/told\n{script}").chmod(0o755)
        done = add_adapter(node, update, status=len(complaints))
        assert done.out == notice
        assert done.err.splitlines()[1:] == ["ADAPTER_INSTALL_OK", *complaints]
    assert (node.dir / "told").read_text() == (
        '{"adapter_applied":true,"adapter_name":"demo","profile_name":null,"version":"1.2",'
        f'"previous_version":"","adapter_dir":"{node.dir}/demo"}}'
    )


def test_the_uninstaller_runs_only_when_forced(node, adapter):
    uninstaller = node.stand_in("uninstaller")
    add_adapter(node, DELEGATED + "uninstall = 'uninstaller --all'")
    assert "\nADAPTER_UNINSTALL_DEFERRED: " in adapter("remove", "demo").err
    assert uninstaller() == []
    assert adapter("remove", "demo", "--force").err.endswith("\nADAPTER_UNINSTALL_OK\n")
    assert uninstaller() == [["--all"]]
