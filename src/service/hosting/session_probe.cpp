#include "service/hosting/session_probe.h"

#include "link/ipc/socket_names.h"
#include "service/hosting/zombie.h"

namespace kiv::hosting {

Result<SessionProbe> SessionProbe::connect(const Home& home) {
  auto broker = ipc::BrokerClient::connect_bounded(
      ipc::broker_socket_name(home), std::chrono::seconds(10), ipc::pump_trace_from_env());
  return SessionProbe(KIV_TRY(with_context("broker connect", std::move(broker))));
}

Result<std::optional<ipc::SessionInfo>> SessionProbe::resolve_session(std::string_view id) {
  ipc::SessionsReply listed = KIV_TRY(broker_.sessions());
  known_ = Known{std::string(id), std::nullopt};
  for (ipc::SessionInfo& session : listed.sessions) {
    if (session.endpoint == id) {
      known_->session = std::move(session);
      break;
    }
  }
  return known_->session;
}

Result<std::optional<ipc::SessionInfo>> SessionProbe::known_session(std::string_view id) {
  if (known_ && known_->id == id) return known_->session;
  return resolve_session(id);
}

std::optional<ipc::SessionInfo> SessionProbe::session_for(std::string_view id) {
  return resolve_session(id).value_or(std::nullopt);
}

SessionTruth SessionProbe::session_truth(std::string_view id) {
  const auto session = session_for(id);
  if (!session) return SessionTruth::absent;
  const bool is_zombie =
      hosting::session_is_zombie(session->pid, !session->adapter.empty(), session->spawned_ms_ago);
  return is_zombie ? SessionTruth::zombie : SessionTruth::live;
}

SessionTruth session_truth(const Home& home, std::string_view id) {
  auto probe = SessionProbe::connect(home);
  return probe ? probe->session_truth(id) : SessionTruth::absent;
}

}  // namespace kiv::hosting
