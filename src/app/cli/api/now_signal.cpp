/*
 * Answers a turn-boundary hook with a block of what is new to the session, or with nothing. The
 * command first reports the user's words, then settles the category tuning, and last hands the
 * poll two sources: the endpoint rows and the LAN state held by the daemon. Both sources turn
 * their own layer's types into the poll's fact types. A daemon that cannot answer leaves out the
 * LAN facts and does not fail the command.
 */
#include "service/harness/now_signal.h"

#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"
#include "app/endpoint/rows.h"
#include "base/os/clock.h"
#include "link/ipc/socket_names.h"
#include "service/harness/user_input.h"
#include "service/web/serve_control.h"

namespace kiv::cli::api {
namespace {

namespace ns = harness::nowsignal;

// Whatever is neither online nor suspended reads as offline, and so would a status added later
// without a line here.
ns::EndpointStatus status_of(endpoint::EpStatus status) {
  if (status == endpoint::EpStatus::online) return ns::EndpointStatus::online;
  if (status == endpoint::EpStatus::suspended) return ns::EndpointStatus::suspended;
  return ns::EndpointStatus::offline;
}

std::vector<ns::EndpointFact> endpoint_facts(const Home& home) {
  std::vector<ns::EndpointFact> facts;
  // The reference is not const so that the strings can be moved out; a moved field must not be
  // read again after the push.
  for (endpoint::EndpointRow& row : endpoint::gather_endpoints(home, {.history = false})) {
    facts.push_back({.id = std::move(row.id),
                     .node_label = std::move(row.location),
                     .node_id = std::move(row.node_key),
                     .on_this_node = row.on_this_node,
                     .status = status_of(row.status),
                     .description = std::move(row.description)});
  }
  return facts;
}

// The one question the poll puts to the daemon, kept short so that a stalled daemon delays a turn
// by half a second at most.
std::optional<ns::LanExposure> lan_exposure(const Home& home) {
  const auto answer = web::call(ipc::seed_socket_name(home), web::ServeRequest::LanStatus{},
                                std::chrono::milliseconds(500));
  if (!answer) return std::nullopt;
  // A daemon that answers with anything but LanUp counts the same as one that gives no answer:
  // there is no exposure to show.
  const auto* up = std::get_if<web::ServeResult::LanUp>(&*answer);
  if (up == nullptr) return std::nullopt;
  return ns::LanExposure{.url = up->url, .shas = up->shas};
}

int cmd_now_signal(const ApiCall& call) {
  const ns::PollInput input{.id = call.text("id"),
                            .session = call.text("--session"),
                            .user_input = call.text("--user-input"),
                            .agent_output = call.text("--agent-output")};
  // An id that does not parse skips only this report, and the poll below still runs with the raw
  // text. Empty input means that the option was left out or given blank.
  if (const auto id = PerchName::parse(input.id); id && !input.user_input.empty()) {
    harness::report_user_input(call.home(), *id, input.session, input.user_input);
  }
  const auto spec_file = call.optional_text("--spec-file");
  const ns::NowSpec spec =
      ns::resolve_spec(call.context(), call.has("--spec-manifest"),
                       spec_file ? std::optional<Path>(*spec_file) : std::nullopt);
  // The sources are passed as functions, so their cost arises only when the poll calls them. They
  // capture `call` by reference and must not be kept beyond this command.
  const ns::Sources sources{.endpoints = [&] { return endpoint_facts(call.home()); },
                            .lan = [&] { return lan_exposure(call.home()); }};
  const std::string block =
      ns::poll(call.home(), call.context(), input, spec, sources, os::now_ms());
  if (!block.empty()) os::print("{}", block);
  return 0;
}

}  // namespace

Command now_signal_command() {
  return Command("now-signal", help::now_signal)
      .positional("id", "The calling endpoint id")
      .required_option("--session", help::now_signal_session)
      .option("--user-input", "The user's words this turn (ENDPOINT_MENTIONS, HINTS, MONICS)",
              {.fallback = ""})
      .option("--agent-output", "The agent's words this turn (MONICS, HINTS)", {.fallback = ""})
      .flag("--spec-manifest", "Take the category tuning from the manifest's `[io.now_signal]`")
      .option("--spec-file", help::now_signal_spec_file, {.type = as_path})
      .runs(ungated<cmd_now_signal>);
}

}  // namespace kiv::cli::api
