// The longer help texts of `kiv endpoint` and `kiv go`.
#pragma once

#include <string_view>

namespace kiv::cli::endpoint_help {

// Holds the longer help texts as compile-time constants, which the command factories pass to
// details() for a whole command or to flag() for a single option. Being inline, each constant is
// one object however many sources include the header. Adjacent literals are joined with nothing
// between them, so each piece has to carry its own trailing space, and paragraph breaks are
// written out as \n\n. The backticks and asterisks are ordinary characters of the text. The
// wording makes promises about behaviour, so a change in a handler has to be carried over here.
inline constexpr std::string_view family =
    "The noun home for per-endpoint verbs. Bare `kiv endpoint` renders the merged listing — every "
    "member subnet's endpoints grouped by subnet, this session's own endpoint pinned distinctly at "
    "the top.";

// `kiv go` keeps to this rule as well: for an id it cannot find it exits with 2 and points to `kiv
// endpoint create`, and does not mint one.
inline constexpr std::string_view create =
    "The only way an endpoint is minted. It starts no session: `kiv go <id>` or **start** brings "
    "the first one up. The adapter and working directory recorded here become "
    "the endpoint's session defaults — every later **start** lands on them unless told otherwise. "
    "The anchor subnet is assigned here and is permanent (the cross-subnet move is `fork`). An id "
    "that already exists is REFUSED: bring the existing one up with **start**, or go straight to "
    "it with `kiv go <id>`.";

inline constexpr std::string_view create_subnet =
    "Home this endpoint to a named subnet. Required on a node that holds more than one subnet (the "
    "anchor is assigned at creation and is permanent); the sole subnet is used automatically when "
    "there is one";

inline constexpr std::string_view create_adapter =
    "The harness adapter to host: `<adapter>[:profile]` (must be a registered `kind=\"harness\"` "
    "adapter on this node). Omit on a node that has exactly one registered harness adapter";

// bring_up_and_attach in `kiv go` follows the same rule about folders: it passes on the remembered
// folder and not the caller's current directory.
inline constexpr std::string_view start =
    "Lands on the endpoint's most-recent adapter in its most-recent project folder — never on the "
    "folder you happen to be standing in. `--adapter` / `--cwd` override this run AND become the "
    "new remembered defaults. An UNKNOWN id is refused rather than minted (that is **create**'s "
    "job); the sibling verbs are **resume** (its latest session), **wake** (an endpoint that is "
    "only resting, not offline), and `kiv go <id>` (start-and-attach, whatever state it is in).";

// The override outlasts the run: `kiv go` bases its own choice of adapter on the remembered one,
// so a single use here also affects later visits through that command.
inline constexpr std::string_view start_adapter =
    "Run this session under a different harness adapter, and remember it as the endpoint's adapter "
    "from now on";

inline constexpr std::string_view start_cwd =
    "Run this session in a different project folder, and remember it as the endpoint's folder from "
    "now on";

// `kiv go` differs in the case of an endpoint with no recorded session: it takes the latest
// session if there is one and otherwise brings up a first one, where this verb has nothing to do.
inline constexpr std::string_view resume =
    "Brings the endpoint back up on the last session it recorded, in the project folder that "
    "session ran in. An endpoint that has never recorded a session has nothing to resume — "
    "**start** it instead. The siblings are **start** (a fresh session), **wake** (it is only "
    "resting, not offline), and `kiv go <id>` (resume-and-attach).";

inline constexpr std::string_view auto_start =
    "Records a startup default: the daemon brings the endpoint up (a fresh session, on its "
    "remembered adapter and folder) every time it starts, until you turn it off with `--off`. One "
    "entry per endpoint id — setting it again replaces the prior one. An endpoint that fails to "
    "come up logs the failure and never blocks the daemon.";

// What counts as another node is settled by where the address leads, not by whether it has an `@`.
// An address that names this node is forked locally and --delete-source works; one that leads to
// another node ends in REMOTE_FORK_NO_DELETE with nothing copied.
inline constexpr std::string_view fork =
    "Anchor subnets are immutable — fork is the cross-subnet move, never a re-home. Seeds the fork "
    "with a one-time copy of the source's mind (live + project tiers, monics included); the two "
    "diverge immediately (no ongoing sync). The source is untouched unless --delete-source.\n\n"
    "The source may live on ANOTHER node: name it `id@node` and the fork is made where the source "
    "is, by that node. That needs the source's owner to admit you for BOTH `FORK` and `DISCOVER` "
    "on it — `FORK` alone cannot be exercised, because without `DISCOVER` you cannot resolve the "
    "endpoint you were given permission to fork. `--delete-source` is LOCAL ONLY: a fork across "
    "nodes never deletes, and asking for one is refused rather than quietly downgraded to a copy.";

inline constexpr std::string_view suspend =
    "The resting state machine's suspend edge. From dormant — or straight from active, in which "
    "case the final context save still fires first. Accepts a qualified `id@node` to suspend an "
    "instance on a paired peer.";

// `kiv go` calls this verb itself when the session is not live and the rest state is suspended. It
// picks the adapter first, so an endpoint that cannot be brought up stays asleep, and it gives up
// with exit code 1 if the wake fails.
inline constexpr std::string_view wake =
    "Re-activates the existing seat (state's already there — no fresh spawn), resurfaces "
    "undismissed notifications, and requests an immediate context freshness pull from trusted "
    "peers. Accepts a qualified `id@node` for an instance on a paired peer. The siblings are "
    "**start** (a NEW session on an endpoint that is offline) and **resume** (its latest session "
    "back).";

inline constexpr std::string_view shutdown =
    "The final context save fires and persistent shells cascade offline first; the session is then "
    "ended and the endpoint reports suspended. The preferred way to stop an endpoint — `stop` is "
    "the escalation for a session that has stopped responding.";

// The SOURCE_ONLINE message of fork spells out this command, so a new name for the verb has to be
// changed there too.
inline constexpr std::string_view stop =
    "Ends the session without waiting for it to respond — the way out of a session that has hung. "
    "No final context save is taken, so prefer `shutdown` when the session is still answering. The "
    "endpoint's spool and history are kept, and it can be started again afterwards.";

inline constexpr std::string_view rename =
    "Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker "
    "perches, and every record naming it. Refuses while the perch is live (stop it first).";

// The refusals match the verdicts in remedy_for, where each has its own advice. Shielding goes by
// ancestors: a recordless directory that would qualify alone is still kept if its parent holds a
// spool, and it is reported as shielded until the parent is dealt with.
inline constexpr std::string_view gc =
    "REPORTS BY DEFAULT AND DELETES NOTHING. A perch directory is residue only when it carries NO "
    "endpoint record — no `info.json` — because the perch dir plus its record IS the endpoint "
    "record on this node (the registry is an address table, and every offline endpoint is "
    "legitimately absent from it). Age and last-touched are never consulted: a dormant endpoint, a "
    "suspended session and a long-idle live agent all look \"old\".\n\n"
    "Even then only part of the residue is deletable. A recordless dir holding a SPOOL keeps the "
    "only surviving copy of whatever was queued for it, and an EMPTY dir is also what a bringup "
    "owns mid-create — both are refused permanently and REPORTED by path with the manual remedy. A "
    "refused directory also shields everything beneath it: refusing means the contents are not "
    "modified either. `--reap` removes exactly the rest.";

// All the conditions in the brackets have to hold together. A directory that meets them but cannot
// be removed is reported as a failure, and the command then exits with 1.
inline constexpr std::string_view gc_reap =
    "Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, "
    "non-empty, no write in flight, no held child, no refused ancestor). Everything else is still "
    "only reported. The census itself prints identically with and without this flag";

// fork with --delete-source also refuses a running endpoint but has no counterpart to --force, so
// there the source has to be stopped by hand first.
inline constexpr std::string_view purge =
    "Deletes the perch tree (including its nested companion/worker perches and shells), the "
    "registry address, the endpoint's context branches, and its node-local trust rows. Local only. "
    "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
    "stop-then-purge. Irreversible; confirms interactively unless `--yes`.";

// The window closes as soon as a record exists, and a record that cannot be read counts as
// existing. Elevation lifts only that one condition: the agent, subnet and adapter checks come
// earlier and apply to an elevated shell as well.
inline constexpr std::string_view engine_room =
    "Binds the engine room's anchor subnet and its harness adapter — the only path that can set "
    "either. Creating a first record needs no elevation (run the ceremony early: the unelevated "
    "window closes at the first run); resetting an existing record must run in an elevated shell. "
    "Never runnable from an agent session — run it from your own terminal. The subnet must already "
    "be joined here and the adapter registered, so the record it binds can actually come up.";

inline constexpr std::string_view description =
    "Bare `description` shows your own; `set` authors it. The cross-node projection over every "
    "visible endpoint is `endpoint list --detail`.";

inline constexpr std::string_view description_set =
    "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it "
    "back to the node-config seed)";

inline constexpr std::string_view role =
    "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
    "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
    "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
    "replaces it from a file. This is the **sole writer** of the role — no automated path "
    "(reconcile / echo-commune / signoff) ever mutates it";

// The order in cmd_go matters. The engine room's id goes straight to run_rc, and an id with an `@`
// is left to the node that serves it; only then is a bare id looked up here. A live session is
// attached to, after a confirmation if someone is at the controls, and any other is brought up
// first. Without a terminal to ask on, a local endpoint under control is refused with a failure,
// while a "no" typed at the prompt is reported as a success.
inline constexpr std::string_view go =
    "The one verb for \"put me at the controls of `<id>`\". It reads the endpoint's state and does "
    "whatever that state needs before handing you the terminal: attaches when it is already up, "
    "asks before kicking a controller off it, wakes it when it is resting, resumes its latest "
    "session when it is offline, and starts its first session when it has never run one. The "
    "lifecycle verbs under `endpoint` (**create**/**start**/**resume**) are the same steps taken "
    "one at a time, without the attach.";

inline constexpr std::string_view digest =
    "The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's "
    "normalized session logs. Pulls a snapshot, or `--follow`s the delta-stream. The snapshot "
    "reads "
    "an endpoint on another machine too; only `--follow` is limited to this one.";

inline constexpr std::string_view digest_id =
    "The endpoint id to read. Accepts a qualified `[subnet:]id@node` address to read an endpoint "
    "on another machine — that node projects and answers, so you see exactly what someone "
    "standing on it would. Works with `--last` and `--after`; an address that resolves to this "
    "machine is answered locally";

// The way to follow another node is a loop: pull a snapshot, keep the highest seq seen, and pass
// it to --after on the next pull.
inline constexpr std::string_view digest_follow =
    "Stream live changes instead of a one-shot snapshot (Ctrl-C to stop). THIS MACHINE ONLY — "
    "there is no live stream across machines. To track an endpoint on another node, poll the "
    "snapshot with `--after <seq>`.";

// Counts turns, whereas --after compares the seq of single entries, so the two numbers cannot be
// exchanged.
inline constexpr std::string_view digest_last =
    "Show the last N turns instead of the default window (`--last 1` is the latest turn — the "
    "turn-end output)";

// If the window holds seqs 41 to 60, `--after 55` shows 56 to 60. `--after 10` lies before the
// window, so all of 41 to 60 comes back with the signal, which tells the reader that entries
// between 10 and 41 may have been missed.
inline constexpr std::string_view digest_after =
    "Cursor: show only entries newer than this seq (the authoritative dedup key from a prior "
    "pull). If the seq predates the window, the full window is returned with a predates signal";

}  // namespace kiv::cli::endpoint_help
