#include "app/cli/node/stop_guard.h"

#include "base/text/split.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"

namespace kiv::cli {
namespace {

// A wedged broker must not keep its daemon from being stopped.
constexpr std::chrono::seconds sessions_bound{10};

Result<ipc::SessionsReply> ask_for_sessions(const Home& home) {
  return KIV_TRY(ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), sessions_bound))
      .sessions();
}

std::string effect_of_stop(std::span<const std::string> live_ids) {
  if (live_ids.empty()) {
    return "this would stop the broker that hosts every kiv-hosted endpoint on this node";
  }
  return fmt::format(
      "this would kill the running session(s) of all {} kiv-hosted endpoint(s) on this node, "
      "including your own: {}",
      live_ids.size(), text::join(live_ids, ", "));
}

std::string advice_for(const GroundReason& ground) {
  if (ground.kind == GroundReason::Kind::env_set) {
    return "if you are a human whose shell inherited this, clear it and re-run: unset " +
           ground.name;
  }
  return "run this from a terminal of your own — a shell that is not descended from an agent's "
         "hosted session";
}

}  // namespace

std::vector<std::string> live_hosted_session_ids(const Home& home) {
  if (!ipc::is_running(home)) return {};
  ipc::SessionsReply live = ask_for_sessions(home).value_or(ipc::SessionsReply{});
  std::vector<std::string> ids;
  for (ipc::SessionInfo& session : live.sessions) {
    if (!session.endpoint.empty()) ids.push_back(std::move(session.endpoint));
  }
  return ids;
}

std::optional<std::string> broker_stop_endpoint_denial(const std::optional<GroundReason>& ground,
                                                       std::span<const std::string> live_ids) {
  if (!ground) return std::nullopt;
  return fmt::format(
      "a broker-stopping command is never run by a kiv endpoint ({}). {}. No flag overrides this, "
      "`--force` included. {}",
      ground->text(), effect_of_stop(live_ids), advice_for(*ground));
}

}  // namespace kiv::cli
