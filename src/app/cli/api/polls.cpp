/*
 * Drains what waits for an endpoint, a worker or an event reader, and prints it to standard
 * output. The two message drains hand each event to a shared printer and turn its result into the
 * exit status, so a failed print is not reported as success. The event reader fetches its whole
 * answer first, from a cursor that is either the caller's or the session's, and then prints it as
 * JSON or as lines.
 */
#include <algorithm>

#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"
#include "service/harness/hook_poll.h"
#include "service/harness/io_events.h"

namespace kiv::cli::api {
namespace {

// Returns the failure instead of ending the process, which leaves the drain that called it to
// decide what to do with the event at hand.
Result<> print_event(std::string_view event) {
  return os::try_print(os::Stream::out, fmt::format("{}\n", event));
}

int status_of(const Result<>& printed) {
  if (!printed) os::exit_after_failed_print(os::Stream::out, printed.error());
  return 0;
}

// A missing manifest is no refusal here: the drain runs with no inject setting.
int cmd_poll(const ApiCall& call, const EndpointId& id) {
  const auto& manifest = call.context().manifest;
  const harness::PollOptions options{.include_deferred = call.has("--include-deferred"),
                                     .inject = manifest ? manifest->inject : std::nullopt};
  return status_of(harness::poll_endpoint(call.home(), id, options, print_event));
}

int cmd_worker_poll(const ApiCall& call, const EndpointId& worker) {
  return status_of(harness::poll_worker(call.home(), worker, print_event));
}

int cmd_io_events(const ApiCall& call, const EndpointId& id) {
  const auto after = call.optional_integer<std::int64_t>("--after");
  const auto limit = call.optional_integer<std::uint64_t>("--limit");
  const auto session = call.optional_text("--session-id");
  // The check has to come before the choice below, which dereferences `session` whenever `after`
  // is absent.
  if (!after && !session) {
    os::report(
        "IO_EVENTS_NO_CURSOR:{} needs --session-id (a per-session cursor) or --after <seq> (your "
        "own cursor) — a poll with no cursor could only replay the whole log",
        id);
    return 2;
  }
  // `--after` wins even if a session is given. The clamp comes before the cast: -5 becomes 0,
  // where a bare cast would give 18446744073709551611, a cursor beyond any real event.
  const harness::IoPoll poll =
      after ? harness::poll_io_after(call.home(), id,
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(*after, 0)),
                                     limit)
            : harness::poll_io_for_session(call.home(), id, SessionKey::of(*session), limit);
  // JSON is printed even for an empty poll, so an adapter can parse the output every time.
  if (call.json()) return print_json(harness::to_json(poll));
  os::print_to(os::Stream::out, harness::to_lines(poll));
  return 0;
}

// A shell's token is the credential, and the api gate does not run.
int run_poll(const Invocation& call) {
  return polls_as_shell(call) ? run_poll_shell(call) : gated<cmd_poll>(call);
}

}  // namespace

Command poll_command() {
  return Command("poll",
                 "Drain delivered messages (hook channel). With --link, or a KIV_LINK_TOKEN in "
                 "the environment that is the instance's, the drain of a shell's MAC-stamped "
                 "command, text and file frames, with its link token as the auth")
      .positional("id")
      .flag("--include-deferred")
      .option("--link",
              "Shell link token (the relay command-receipt drain); by default KIV_LINK_TOKEN from "
              "the environment")
      .with(proof_flags)
      .runs(run_poll);
}

// The worker gate stands in for the default one, as the id names a worker perch and not an
// endpoint of the usual kind.
Command worker_poll_command() {
  return Command("worker-poll", "Drain a worker perch's messages")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_worker_poll, Gate::worker>);
}

Command io_events_command() {
  return Command("io-events", help::io_events)
      .details(help::io_events_details)
      .positional("id", "The endpoint whose events to read")
      .option("--after", help::io_events_after, {.type = as_integer<std::int64_t>})
      .option("--limit", help::io_events_limit, {.type = as_integer<std::uint64_t>})
      .with(proof_flags)
      .runs(gated<cmd_io_events>);
}

}  // namespace kiv::cli::api
