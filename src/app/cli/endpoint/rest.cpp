// kiv endpoint suspend, wake and shutdown: the edges of the rest state.
#include "app/cli/endpoint/rest.h"

#include <tuple>
#include <utility>
#include <variant>

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "app/endpoint/stop.h"
#include "base/os/file.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "core/home/caller.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/peer/snapshots.h"
#include "service/hosting/session_probe.h"
#include "service/live/rest.h"
#include "service/remote/resolve.h"
#include "service/remote/wan_rest.h"

namespace kiv::cli {
namespace {

using live::RestEvent;
using live::RestRoute;

struct RestVerb {
  RestEvent event;
  std::string_view verdict;
  bool reaches_peers = true;
};

constexpr RestVerb suspend_verb{RestEvent::suspend, "SUSPENDED"};
constexpr RestVerb wake_verb{RestEvent::wake, "WOKE"};
constexpr RestVerb shutdown_verb{RestEvent::suspend, "SHUTDOWN", false};

bool is_qualified(std::string_view target) { return target.contains('@') || target.contains(':'); }

int dispatch_wan_rest(const Home& home, std::string_view target, const RestVerb& verb) {
  using Kind = remote::WanRestOutcome::Kind;
  const auto outcome =
      remote::wan_rest(home, target, verb.event == RestEvent::wake ? "wake" : "suspend");
  const std::string_view word = verb.verdict;
  const std::string& node = outcome.node;
  const std::string text = text::escape_controls(outcome.text);
  switch (outcome.kind) {
    case Kind::edge: return succeeded("{}:{} ({}) at {}", word, target, text, node);
    case Kind::no_edge:
      return succeeded("NO_EDGE:{} (already in the target state) at {}", target, node);
    case Kind::no_reply:
      return failed("{}_REFUSED:{}: {} closed the stream without a reply (access gate)", word,
                    target, node);
    case Kind::failed_at: return failed("{}_FAIL:{} at {}: {}", word, target, node, text);
    case Kind::ambiguous: return failed("AMBIGUOUS:{} — {}", target, text);
    case Kind::no_route:
      return failed("NO_ENDPOINT:{}: no routable remote instance in any visible subnet", target);
    case Kind::failed: return failed("{}_FAIL:{}: {}", word, target, text);
  }
  std::unreachable();
}

int report_already_there(const Home& home, const EndpointId& id, const RestVerb& verb,
                         const std::vector<NodeId>& nodes) {
  const auto places = remote::node_qualifiers(nodes, peer::load_registry_snapshots(home));
  return succeeded("{}:{} — already {} at {}", verb.verdict, id,
                   verb.event == RestEvent::wake ? "awake" : "suspended", text::join(places, ", "));
}

void print_wake_host_error(const Home& home, const EndpointId& id) {
  const auto info = home::read_info(home::Perch(home, id));
  if (!info || !info->faults.host_error) return;
  os::eprintln("  note: the daemon could not resume this endpoint — {}",
               text::escape_controls(*info->faults.host_error));
}

int report_edge(const Home& home, const EndpointId& id, const RestVerb& verb,
                const std::optional<live::RestEdge>& edge) {
  if (edge) {
    os::eprintln("{}:{} ({} -> {})", verb.verdict, id, live::rest_state_name(edge->from),
                 live::rest_state_name(edge->to));
  } else {
    os::eprintln("NO_EDGE:{} (already in the target state)", id);
  }
  if (verb.event == RestEvent::wake) print_wake_host_error(home, id);
  return 0;
}

int fire_edge(const Home& home, const EndpointId& id, const RestVerb& verb) {
  // A session that the broker holds is alive, whatever its record says.
  live::RestOptions options;
  if (verb.event == RestEvent::suspend &&
      hosting::session_truth(home, id) == hosting::SessionTruth::live) {
    options.liveness = true;
  }
  const RestRoute route = live::route_rest_event(home, id, verb.event, verb.reaches_peers, options);
  if (const auto* local = std::get_if<RestRoute::Local>(&route)) {
    return report_edge(home, id, verb, local->edge);
  }
  if (const auto* failure = std::get_if<RestRoute::LocalFailed>(&route)) {
    return failed("{}_FAIL:{}: {}", verb.verdict, id, failure->error);
  }
  if (const auto* remote = std::get_if<RestRoute::Remote>(&route)) {
    return dispatch_wan_rest(home, fmt::format("{}@{}", id, remote->node), verb);
  }
  if (const auto* settled = std::get_if<RestRoute::AlreadyThere>(&route)) {
    return report_already_there(home, id, verb, settled->nodes);
  }
  if (const auto* several = std::get_if<RestRoute::Ambiguous>(&route)) {
    return failed("{}", remote::render_refusal(id, peer::Ambiguity::ManyNodes{several->nodes},
                                               peer::load_registry_snapshots(home)));
  }
  return failed("NO_ENDPOINT:{}: no instance in any visible subnet", id);
}

int cmd_rest(const Home& home, std::string_view target, const RestVerb& verb) {
  if (is_qualified(target)) return dispatch_wan_rest(home, target, verb);
  const auto id = checked_id(target);
  return id ? fire_edge(home, *id, verb) : 2;
}

int cmd_suspend(const Invocation& call) {
  return cmd_rest(call.home(), call.text("id"), suspend_verb);
}

int cmd_wake(const Invocation& call) { return cmd_endpoint_wake(call.home(), call.text("id")); }

int shut_down(const Home& home, const EndpointId& id) {
  using Teardown = hosting::TeardownVerdict::Kind;
  const home::Perch perch(home, id);
  std::ignore = os::remove_file(perch.ready_file());
  const auto info = home::read_info(perch);
  std::optional<std::string_view> session_id;
  if (info && !info->session_id.empty()) session_id = info->session_id;

  const int status = fire_edge(home, id, shutdown_verb);
  const hosting::TeardownVerdict teardown = hosting::teardown_hosted_session(home, id);
  if (teardown.kind == Teardown::unconfirmed) {
    return failed("{}", hosting::timeout_line("SHUTDOWN", id, teardown.pid));
  }
  if (teardown.pid) os::eprintln("{}", hosting::stale_row_line("SUSPENDED", id, *teardown.pid));
  if (teardown.kind != Teardown::not_hosted) endpoint::stamp_down(home, id, session_id);
  return status;
}

int cmd_shutdown(const Invocation& call) {
  auto name = call.optional_text("id");
  if (!name) name = home::detect_self_id(call.home());
  if (!name) {
    return failed(
        "NO_SELF: shutdown needs an endpoint (kiv endpoint shutdown <id> or $FEN_SESSION_ID)");
  }
  if (is_qualified(*name)) {
    return failed(
        "LOCAL_ONLY:{0} — shutdown is an endpoint's own verb; use `kiv endpoint suspend {0}` "
        "remotely",
        *name);
  }
  const auto id = checked_id(*name);
  return id ? shut_down(call.home(), *id) : 2;
}

constexpr std::string_view target_help =
    "The endpoint id (qualified `id@node` reaches a paired peer)";

}  // namespace

int cmd_endpoint_wake(const Home& home, std::string_view target) {
  return cmd_rest(home, target, wake_verb);
}

int cmd_endpoint_wake_remote(const Home& home, std::string_view id, std::string_view node) {
  return cmd_endpoint_wake(home, fmt::format("{}@{}", id, node));
}

Command endpoint_suspend_command() {
  return Command("suspend", "Rest an endpoint cold (the suspend edge)")
      .details(endpoint_help::suspend)
      .positional("id", target_help)
      .runs(cmd_suspend);
}

Command endpoint_wake_command() {
  return Command("wake", "Wake a resting endpoint in place")
      .details(endpoint_help::wake)
      .positional("id", target_help)
      .runs(cmd_wake);
}

Command endpoint_shutdown_command() {
  return Command("shutdown", "Gracefully shut down an agent's own endpoint")
      .details(endpoint_help::shutdown)
      .optional_positional("id", "The endpoint id (defaults to the session's own perch)")
      .runs(cmd_shutdown);
}

}  // namespace kiv::cli
