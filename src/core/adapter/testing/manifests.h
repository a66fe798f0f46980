// Manifest texts for tests.
#pragma once

#include <string>
#include <string_view>

namespace kiv::adapter::testing {

// The least header, four lines long, and then the rest, which may go on with keys of [adapter].
inline std::string manifest_text(std::string_view rest = "", std::string_view name = "demo") {
  // The header ends in a line break and leaves [adapter] open, so `rest` starts on line five:
  // "docs_dir = 'docs'" becomes a key of [adapter], while "[shell]" begins a new table. A test
  // that wants both must put its [adapter] keys first, because a later table header closes the
  // first one. The name sits in a TOML literal string, where a backslash stands for itself but a
  // single quote would end the string, so a name must not contain one. Keys that the header
  // already sets must not be repeated in `rest`, since TOML forbids defining a key twice.
  return "[adapter]\nname = '" + std::string(name) +
         "'\nversion = '1.0'\nmin_kiv_core_version = '0.1'\n" + std::string(rest);
}

// Every key, none of them at its default.
inline constexpr std::string_view full_manifest = R"toml(
[adapter]
name = "demo"
kind = "shell"
version = "1.2.3"
min_kiv_core_version = "0.70"
hostable_types = ["LiveAgent", "Worker"]
shortcut_basename = "dm"
web_short_path = "demo web"
docs_dir = "./docs"
host_binaries = ["agentx"]

[hooks.Stop]
fires = "kiv api state idle"
reads = ["session_id"]
can_inject = true

[session]
commune_dir = ".demo/commune"
signoff_dir = ".demo/signoff"
resume = { command = "agentx --resume {session_id}", detach = true }
psyche_init = { command = "gate", detach = true }
psyche_resume = { command = "psyche {psyche_context_file}", detach = true }
echo_commune = { command = "echo {id}", detach = true }
signoff = { command = "bye {id}", detach = true }
notif = { command = "toast {notif_body}", detach = true }

[session.self]
command = "agentx --name {session_name}"
cwd = "{adapter_dir}/work"
recursion_guard_env = "DEMO_CHILD"
detach = true
env_remove = ["DEMO_ID"]
keys = ["session_name"]
invocation_budget_secs = 120

[env]
DEMO_ID = { direction = "inject", value = "{id}", channel = "hook" }
DEMO_HOME = { direction = "read", value = "~/.demo" }

[history]
strategy = "locate_normalize"
fetcher = "fetch {session_id}"
locate_template = "{DEMO_HOME}/{session_id}.log"
normalize_command = "normalize"

[digest]
strategy = "fetcher"
extractor = "extract {session_id}"
source = "{DEMO_HOME}/digest.log"
window_turns = 5
arg_truncation = 0
sprint_collapse = false

[inject]
activity = ["pty", "relay", "http"]
idle = ["hook"]

[io]
compliance = true
shortform = false
now_signal = { only = ["hints"], without = ["monics"], max_lines = 4 }

[message-idle-translation-binary]
command = "{adapter_dir}/bin/translate --for {adapter_name}"

[service]
command = "bin/serve"
start = "bind"
stop_grace_ms = 500

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "agentx"

[update]
avenue = "gh_release"
command = "self-update"
repo = "owner/demo"
path_regex = "^dist/"
asset = "demo.kiv"
signing_key = "00ff"
self_verifies = true
uninstall = "uninstall"
message = "Updated."
post = { command = "after-update", self_verifies = true }
transport = "https"

[shell]
spawn = "bin/shell {link_token}"
ephemeral = true
broadcast = "same-node"
command_receipt = "stdin"
pre_close = "quit"
close_timeout_ms = 0
persistent = true
wake_command = "bin/watch"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 2
over_cap = "approve"
sensory.types = ["click"]
drive.types = ["pose"]
tunnel = { enable = true, protocol = "usbip-urb" }

[shell.capabilities]
attach = { args = ["device"], require_approval = "always", class_key = "hid" }
ping = {}

[profiles.fast]
digest.window_turns = 1

[strings]
greeting = { file = "greeting.md" }
weights = [1, 2.5]

[[hints]]
keywords = ["(?i)^deploy"]
text = "Ask first."
regex = true
)toml";

}  // namespace kiv::adapter::testing
