// The longer help texts of `kiv api`.
#pragma once

#include <string_view>

namespace kiv::cli::api::help {

// Neighbouring literals are joined with nothing between them, so each piece but the last must end
// in its own space or line break. Views of literals stay valid for the whole run, so a command can
// hold them without a copy.
inline constexpr std::string_view adapter =
    "adapter_name — the calling harness adapter. **Optional**: an explicit `name[:profile]` "
    "override for adapter dev/iteration. Omitted, `listen` resolves the owning adapter/profile at "
    "bind from the seed's parent pid (host_binaries → active-profile pointer → registered_at_ms)";

inline constexpr std::string_view listen_subnet =
    "Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is assigned at "
    "creation, never guessed)";

// Of the two ways to bind, the live seed needs no option; this id is the fallback that lets a late
// bind succeed without one.
inline constexpr std::string_view listen_session_id =
    "Bind from this session id when the ephemeral seed is gone (a session going live late, or "
    "after a daemon restart). With no live seed and no session id, listen refuses (NO_SEED)";

// Three cases follow: a given type wins, a revive without one keeps what it had, and a new
// endpoint without one becomes `live_agent`.
inline constexpr std::string_view bind_type =
    "The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent host); a "
    "non-agent endpoint — e.g. a `gateway` — binds with its own open-type tag. A revive keeps the "
    "prior type unless this overrides it";

// The state alone decides the payload's kind here; `state_mid` is the exception, since it sends
// agent output while `busy`.
inline constexpr std::string_view state_details =
    "Optionally carries the turn's IO payload for the event funnel: `busy` carries the USER_INPUT "
    "payload, `idle` the AGENT_OUTPUT end-of-turn payload. With no payload the call behaves "
    "exactly as it always has and emits nothing.";

// A pipe reports its end only when the last writer closes it, so a read may begin only when the
// caller says that a payload is coming.
inline constexpr std::string_view state_payload_stdin =
    "Read the IO payload from **stdin**. Explicit because this verb is fired by adapters on every "
    "hook: sniffing a non-tty stdin would block forever on an inherited-but-idle pipe, wedging the "
    "hook";

// Without this flag a `busy` payload counts as the user's input, so a mid-turn span has to be
// marked as the agent's.
inline constexpr std::string_view state_mid =
    "This payload is a MID-TURN span of agent output, not the turn's close: it is reported `busy` "
    "(the agent is still working) and is still `AGENT_OUTPUT`. Refused at `idle`, and refused with "
    "no payload — both are contradictions rather than events";

// For a parent `kit` and N = 2 the echoed id is `kit-w2`. The caller has to keep that line, as it
// is the id to use afterwards.
inline constexpr std::string_view worker_start =
    "Create a nested worker perch under a parent. The worker id is minted by kiv-core "
    "(`{parent}-w{N}`) and echoed as the bare id on stdout — the caller does NOT pass one. "
    "`--agent-id`/`--agent-type` are optional correlation metadata, never the perch identity";

// Self-resolution happens only when the id is left out, and `cmd_endpoint_info` refuses with
// NO_SELF if it finds no perch.
inline constexpr std::string_view endpoint_info =
    "Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. "
    "With no id, reports the caller's own endpoint (like whoami); an explicit id reports that "
    "endpoint. Read-only";

// The record may arrive spread over several lines: `cmd_digest_entry` removes the line breaks
// before it appends.
inline constexpr std::string_view digest_entry =
    "Push one digest-record (the published contract JSON line, on stdin) for a log-less adapter — "
    "appended to the perch's digest store, tailed by the session-digest projection";

// Only a missing manifest is refused. A manifest without hints, an empty message and a message
// without a match all end with status 0 and no output.
inline constexpr std::string_view hint =
    "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
    "(declaration order, first unseen wins) for the adapter's context channel. The per-session "
    "seen-set fires each hint once per `--session` (a `/clear` = a new session = re-armed). Select "
    "the manifest with a group-level option on `kiv api`, before `hint`: `--manifest <path>` "
    "supplies a path, or `--adapter <name[:profile]>` resolves a registered adapter. If neither "
    "route resolves a manifest, the command refuses";

// The inputs differ: `hint` reads the message from stdin, while `now-signal` takes the words of
// both sides as options.
inline constexpr std::string_view hint_details =
    "**A THIN ALIAS over `now-signal`'s HINTS category**: it survives so existing adapters keep "
    "working and gains no independent behaviour, because two verbs answering one question is how "
    "an adapter ends up injecting both.";

// `cmd_io_events` enforces the last rule with status 2. The command declares no `--session-id` of
// its own, because the flag belongs to the proof of the caller.
inline constexpr std::string_view io_events =
    "The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this "
    "caller has not been shown and nothing else. `--session-id <sid>` keeps a per-session cursor "
    "the way `now-signal` keeps seen-sets — **the same flag that authenticates the call**, because "
    "the harness session is one identity and two flags spelt one apart would be two ways to be "
    "wrong about it. `--after <seq>` lets a caller carry its own cursor instead, the way `endpoint "
    "digest --after` does. One of the two is required, because a poll with no cursor could only "
    "replay the log";

inline constexpr std::string_view io_events_details =
    "**A new session's first poll sees NOTHING and seeds silently** — history is `endpoint "
    "digest`'s job. Use `--json` for the adapter-facing envelope, which is emitted even when it is "
    "empty.\n\n"
    "**Authenticated like `api poll`**, and for the same reason: this hands back the session's "
    "verbatim user input and agent output, which is the payload class addressed to the endpoint's "
    "occupant. A `--token` caller has no session identity and therefore uses `--after`.";

// The session id may be there only to authenticate, so its presence must not override a cursor
// that the caller states. A negative value is read as 0.
inline constexpr std::string_view io_events_after =
    "Cursor: answer only with events newer than this seq. Wins over the session cursor when both "
    "are given, and writes no session cursor";

// With five new events and a limit of 2, successive polls give 2, 2 and 1. A caller with its own
// `--after` has to move it on between them.
inline constexpr std::string_view io_events_limit =
    "Cap how many events one poll answers with. The rest are NOT dropped — they are the next "
    "poll's first rows, and the answer says it capped";

// A hook can therefore pass on whatever is printed without testing it first.
inline constexpr std::string_view now_signal =
    "The ONE situational-awareness funnel: per-category XML under `<KIV-NOW-SIGNAL>`, DELTA-ONLY "
    "against per-session seen-sets, so a poll with nothing new prints NOTHING. Built to be "
    "injected on every turn-boundary hook";

// The id has to stay the same from turn to turn, or each poll starts with empty seen-sets and
// repeats the whole picture.
inline constexpr std::string_view now_signal_session =
    "The harness session id keying every category's seen-set. A `/clear` is a new session and is "
    "entitled to the picture once";

// A mistake in the file thus costs the tuning and not the turn's signal.
inline constexpr std::string_view now_signal_spec_file =
    "Take the category tuning from this JSON file. Wins over `--spec-manifest`; unreadable or "
    "malformed reads as the default picture, never as a refusal";

}  // namespace kiv::cli::api::help
