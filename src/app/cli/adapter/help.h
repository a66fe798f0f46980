// The longer help texts of `kiv adapter`.
#pragma once

#include <string_view>

namespace kiv::cli::adapter_help {

inline constexpr std::string_view details =
    "The node-local registered set (one command for harness and shell adapters). Feeds "
    "creation-time adapter selection, shell discovery, and the self-update ripple.";

inline constexpr std::string_view option = "`<adapter>` or `<adapter>:<profile>`";

inline constexpr std::string_view add =
    "Register an adapter from a local path (a dir holding `manifest.toml`, or the manifest file "
    "itself) or from GitHub (`--github user/repo`, cloned under `adapters/_github/`). "
    "Manifest-first: an invalid manifest registers nothing. Install is the first update — the "
    "declared `[update]` avenue is conducted once after recording";

inline constexpr std::string_view add_github =
    "GitHub source `user/repo` — shallow-clone the repo and register the clone root. "
    "Manifest-first, then install via the declared `[update]` avenue";

inline constexpr std::string_view add_release =
    "GitHub release source `user/repo` — fetch the adapter archive asset from the release and "
    "register it: ships built binaries, source-free and versioned (the pattern for a monorepo "
    "whose adapter is a subdir)";

inline constexpr std::string_view add_gh =
    "Force the `gh` CLI transport for --release (the private-repo path; gh honors OAuth + "
    "GH_TOKEN, so kiv custodies no token). Mutually exclusive with --https. Default: auto (gh "
    "when installed+authed, else HTTPS)";

inline constexpr std::string_view update =
    "Update registered adapters that ship from their own GitHub releases: compare each `[update] "
    "avenue = \"gh_release\"` adapter's latest release version against the installed one and, "
    "when newer, fetch the release archive, verify it against the declared signing key if any "
    "(else trusting HTTPS + GitHub), and re-register. With no name, sweeps every gh_release "
    "adapter; with a name, updates just that one";

inline constexpr std::string_view update_name =
    "Adapters to update, comma-separated (all gh_release adapters if omitted). Names are "
    "validated before anything updates; a registered adapter without a gh_release avenue (e.g. a "
    "local-path dev registration) is skipped loudly, not failed";

inline constexpr std::string_view remove =
    "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep "
    "running. The manifest's optional `uninstall` template is conducted only with --force until "
    "quiesce detection lands";

inline constexpr std::string_view list =
    "List registered adapters (active and soft-deregistered), each followed by its shipped + local "
    "profiles as composite options";

inline constexpr std::string_view version =
    "Print a registered adapter's declared version — the `[adapter].version` from its manifest. "
    "Resolves the option's merged view like the other adapter commands; exit 1 if the adapter is "
    "not registered";

inline constexpr std::string_view hints =
    "Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire it and "
    "the text it surfaces. This is the command a shell-hint teaser names: the teaser tells an "
    "agent that a hint exists, and this shows the text without instantiating anything. Resolves "
    "the option's merged view, so a profile's overlay is what prints";

inline constexpr std::string_view create_profile =
    "Create (or overwrite) a **local** profile — a node-local sparse overlay registered beside the "
    "adapter that survives `adapter add` re-registration. The overlay TOML is read from `--from "
    "<file>` or piped stdin (empty = a placeholder profile to populate later with `set-string`). "
    "Refuses a name shadowing a shipped profile, an invalid name, or an overlay that loosens a "
    "consent floor — nothing is written unless every check passes";

inline constexpr std::string_view delete_profile =
    "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) and "
    "errors if no local file exists";

inline constexpr std::string_view get_string =
    "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
    "<key.path>`). Resolves through the profile overlay like every other consumer; prints the "
    "value (strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — never "
    "executed";

inline constexpr std::string_view set_string =
    "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over editing "
    "the overlay file; refuses a shipped profile and a bare option (a local target is required — "
    "`create-profile` first)";

inline constexpr std::string_view use =
    "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a harness "
    "session binds to when no `--adapter` is given. `kiv adapter use <adapter>[:profile]` points "
    "every host binary the adapter declares at it (run once per host binary you support); `--clear "
    "<adapter|binary>` drops the pointer (resolution falls back to the freshest-registered "
    "adapter). Never changed by install or update";

inline constexpr std::string_view use_target =
    "`<adapter>[:profile]` to make active — or, with `--clear`, the `<adapter>` or host `<binary>` "
    "whose pointer to drop";

inline constexpr std::string_view service =
    "The adapter's resident service: the background process kiv's daemon supervises on the "
    "adapter's behalf when its manifest declares a `[service]` section. Read-only — `list` and "
    "`status` report what the daemon is supervising and never change it";

inline constexpr std::string_view service_details =
    "(Distinct from `kiv node`'s \"service\" wording, which means the OS service manager hosting "
    "the kiv daemon itself.)";

inline constexpr std::string_view service_list =
    "List every registered adapter's declared service and its supervision state: the declared "
    "start trigger, whether it is running, whether an update is holding it, and any relaunch "
    "suppression with the captured startup output behind it";

inline constexpr std::string_view service_list_details =
    "The daemon is the only source: it holds the child handles. With no daemon running there is no "
    "answer to give, and none is invented.";

inline constexpr std::string_view service_status =
    "Report one adapter option's service state (`<adapter>` or `<adapter>:<profile>`). Exit 1 if "
    "nothing declares or supervises it";

inline constexpr std::string_view digest_proof =
    "Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared "
    "extractor over `--sample <log>` (or the declared source) and prints the parsed contract "
    "records, the rendered digest, and **every dropped line with its reason** — the author-time "
    "answer to \"`kiv endpoint digest` returns nothing\" (no silent empty). Exit 1 if any line "
    "drops or nothing parses";

inline constexpr std::string_view digest_proof_option =
    "`<adapter>` or `<adapter>:<profile>` (must declare `[digest]`)";

inline constexpr std::string_view proof_sample =
    "A real session-log sample to run the extractor over (recommended)";

inline constexpr std::string_view proof_digest_session =
    "The `{session_id}` to fill into the extractor command (the daemon fills the live one at "
    "runtime). Defaults to a placeholder so a `{session_id}`-templated extractor — the published "
    "shape — proofs; pin a real id when the file the extractor locates depends on it";

inline constexpr std::string_view proof_digest_dir =
    "Proof against an on-disk install **dir** instead of the registered adapter: binaries resolve "
    "in this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
    "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its build "
    "dir";

inline constexpr std::string_view proof_manifest =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, "
    "its parent dir is the install dir). Lets a bare-file `gh_release` adapter proof without "
    "staging an extracted install";

inline constexpr std::string_view translate_proof =
    "Prove an adapter's `[message-idle-translation-binary]` against an inbound event. Spawns and "
    "feeds the declared translation binary exactly as the daemon does at idle-delivery — sends "
    "the `init` line then the `--event` envelope and reads back the emitted keystroke-command "
    "stream (`{key}`/`{text}`/`{delay_ms}`/`{commit}`), printed author-readable. This is the EMIT "
    "half ONLY: it proves the binary's spawn-feed-emit contract; it does NOT exercise the "
    "daemon's atomic PTY apply or controller buffering. Fills `{id}` and `{session_id}` into the "
    "envelope the same way the daemon does (use `--session` to pin the session id). Exit 1 if "
    "the binary fails to spawn, emits nothing, emits no commit, or emits an unparseable line";

inline constexpr std::string_view translate_proof_option =
    "`<adapter>` or `<adapter>:<profile>` (must declare `[message-idle-translation-binary]`)";

inline constexpr std::string_view proof_event =
    "The inbound `<EVENT…>` envelope to feed. `{id}` and `{session_id}` tokens in it are filled "
    "as the daemon fills them";

inline constexpr std::string_view proof_translate_session =
    "The `{session_id}` to fill into the event envelope (the daemon fills the live one at "
    "runtime). Defaults to a placeholder; pin a real id when the binary's behavior depends on it";

inline constexpr std::string_view proof_translate_dir =
    "Proof against an on-disk install **dir** instead of the registered adapter: the translation "
    "binary resolves in this dir before PATH (the same resolution the daemon uses) and the "
    "manifest defaults to `<dir>/manifest.toml`. No full extracted install needed — proof a DEV "
    "binary from its build dir";

}  // namespace kiv::cli::adapter_help
