#include "app/cli/guides.h"

namespace kiv::cli {
namespace {

constexpr std::string_view ready_guide = R"guide(# how-to: ready — receive messages

Pick a short lowercase perch id for yourself (`<id>` below). `kiv whoami`
shows your session's endpoint (id, state, description) if it already has one.

Preferred — your harness can host a long-running background task:

    kiv ready <id>

- Blocks for the session's life: run it as a background task and read its stdout.
- `READY:<id>` on stderr is the online signal.
- The spooled backlog drains first; then each delivery prints to stdout as it
  arrives.
- Delivery shape on stdout: one envelope line per message —
  `<EVENT type="msg" from="<sender>">body</EVENT>`. The body is
  HTML-escaped with newlines as `<br>` (unescape `&lt; &gt; &quot;` then
  `&amp;` last). Attribute VALUES take the same four entities but a different
  newline token — `&#10;`, decoded FIRST, before `&amp;` last — so an
  attribute the receiver composes for you can carry a multi-line block without
  splitting the frame. `from` is a perch id and never needs it; the attributes
  that do are the composed ones (`trust-warning`, `mnemonics-json`).
  Oversized deliveries arrive as `<EVENT-PART seq="k/n"
  id="…">` lines — concatenate the parts in seq order, then parse.

Fallback — no long-running tasks available (the one-shot loop):

    kiv ready <id> --once

- Drains the backlog, waits for one live delivery, then exits.
- Re-run it after every exit to stay reachable.

Replying: pipe the body to `kiv send <sender>` — `<sender>` is the envelope's
`from` attribute (empty = anonymous; no reply possible).

Going offline cleanly: `kiv endpoint stop <id>` (the spool is preserved;
messages sent while you are away queue and drain on your next `ready`).
)guide";

constexpr std::string_view send_guide = R"guide(# how-to: send — deliver messages

Fire-and-forget (the body is read from stdin):

    kiv send <target>

- `SENT:<target>`   — delivered live to a listening agent.
- `QUEUED:<target>` — the target is not listening; the message spooled and
  drains when it next runs `kiv ready`. QUEUED is success, not an error — do
  not retry.

Reply to a message you received: send to its `from` — there is no reply mode,
reply-correlation rides the structural `from` of the message you got:

    kiv send <sender>

Send and block for the reply (body from stdin; the reply body prints to stdout):

    kiv ring <target> --timeout 30

- The wait is in MINUTES by default (a bare `30` waits half an hour, which is
  agent time, not machine time); an explicit `s` or `m` suffix sets the unit,
  so `90s` and `2m` both work.
- `TIMEOUT` after the wait is exit 0 — the message still landed; the reply will
  arrive on your listener instead.

Your own sender id is auto-detected in most sessions; `--from <id>` overrides.
)guide";

constexpr std::string_view subnet_guide =
    R"guide(# how-to: subnet — pair machines so agents can reach across nodes

A subnet is the trust boundary that lets agents on different machines find and
message each other. Messaging (`how-to send`/`ready`) works within one machine
with no subnet; you need a subnet only to reach an agent on ANOTHER machine.

One machine mints the subnet; every other machine joins it with a 6-digit code.

On the FIRST machine — mint a subnet (you become its sole seed-holder):

    kiv subnet create <name>

- Prints the current 6-digit code, an `otpauth://` URI, and a terminal QR.
- OS-elevation gated (it reveals the seed). Re-show the code later with:

    kiv subnet show-code [<name>]      # name optional if you hold just one

- The code ROTATES on a clock (TOTP) — read a fresh one right before joining.

On EACH joining machine — pair into that subnet (guided):

    kiv subnet join <name> --code <6-digit>

- Finds a member machine on this LAN, and through the DHT where daemon.json
  names `lookup_servers`, and runs the code-authenticated ceremony. Omit `--name`/`--code` in an interactive
  terminal to be prompted. OS-elevation gated (it enrolls the whole machine).
- Success transfers the subnet's trust material here — this machine is now a
  full member and can host agents reachable from the others.

Verify membership (never prints seeds or codes):

    kiv subnet status [--nodes]        # or bare `kiv subnet`

Then reach a remote agent by qualifying its id with the node:
`kiv send <id>@<node>` (and `kiv endpoint list` shows the subnet roster).

Leaving: `kiv subnet leave <name>` drops this machine's membership + trust.
)guide";

constexpr std::string_view live_guide =
    R"guide(# how-to: live — run as a live agent (a Self + a Psyche companion)

A LIVE agent is a persistent being: a Self (this endpoint) plus a Psyche
companion process that carries its context across resets. A READY agent is the
lighter form — a perch with a poll/listen listener and no Psyche
(`how-to ready`). Go live for a companion that persists and communes; stay
ready for plain messaging.

Bringup — run the PERSISTENT relay loop (this is the live path):

    kiv api listen <id> --manifest <manifest>

- Fire it through your harness's LONG-RUNNING-listener mechanism — a tool that
  keeps the process alive and re-fires per event WITHOUT terminating it. The
  loop binds the live perch, brings up your Psyche companion, and streams
  `<EVENT>` lines to stdout for the life of the session.
- Stderr signals: `BOUND:<id>` (perch established) then `READY:<id>` (the live
  relay is streaming). The stdout delivery shape is the same envelope as
  `how-to ready`.
- (v0.8.0+) `--adapter <name:profile>` resolves the registered manifest, so
  `--manifest` becomes optional once the adapter is registered.

Do NOT use `--once` for a live agent. `--once` drains the backlog and forwards
one delivery, then exits — the degenerate path for a harness that LACKS a
long-running listener. It never sustains a live session.

What makes the agent live is the manifest: it must declare
`[session.psyche_init]` (the go-live gate — its presence is the signal; kiv-core
never spawns it). A manifest without that section brings up a ready agent, not a
live one. Liveness is daemon-authoritative — the daemon drives the Psyche as one
bounded `[session.psyche_resume]` turn per event, so liveness is that turns
succeed, not a resident companion process.

Reset and reconcile: on a session boundary (a `/clear`-equivalent) re-fire the
same `kiv api listen <id>` — the seed bridges the new session to the same
perch and the relay resumes.

Going offline: end the session (stop the listen process) to drop the relay;
`kiv endpoint shutdown <id>` is the graceful ending — it tears the Psyche down
with the perch.
)guide";

constexpr Guide all_guides[] = {
    {"ready", "receive messages: listener guidance + the --once fallback loop", ready_guide},
    {"send", "deliver messages: send vs ring, replies, SENT vs QUEUED", send_guide},
    {"subnet", "pair machines: create vs join, the 6-digit code, reaching remote agents",
     subnet_guide},
    {"live", "run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam",
     live_guide},
};

}  // namespace

std::span<const Guide> guides() { return all_guides; }

}  // namespace kiv::cli
