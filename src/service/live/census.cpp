#include "service/live/census.h"

#include "base/os/output.h"
#include "link/ipc/lifecycle_log.h"
#include "link/ipc/socket_names.h"

namespace kiv::live {
namespace {

void log_connection(std::string_view event, std::string_view reason, std::string_view detail) {
  os::report("BRAIN_CONN_{}: caller=livehost-session-query reason={} {} {}", event, reason, detail,
             ipc::log_stamp());
}

std::string describe(const Error& error) {
  return fmt::format("kind={}: {}", kind_name(error.kind), error);
}

}  // namespace

SessionPoll::SessionPoll(const Home& home) : socket_name_(ipc::broker_socket_name(home)) {}

std::optional<Census> SessionPoll::query() {
  if (!broker_ && !connect()) return std::nullopt;
  const auto listed = broker_->sessions();
  if (!listed) {
    broker_.reset();
    had_query_error_ = true;
    log_connection("RETIRED", "query-error", describe(listed.error()));
    return std::nullopt;
  }
  Census census;
  for (const ipc::SessionInfo& session : listed->sessions) {
    if (!session.endpoint.empty()) census.insert(session.endpoint);
  }
  census.insert(listed->starting.begin(), listed->starting.end());
  return census;
}

bool SessionPoll::connect() {
  const std::string_view reason = had_query_error_ ? "previous-query-error" : "initial-query";
  auto opened = ipc::BrokerClient::connect(socket_name_);
  if (!opened) {
    log_connection("OPEN_FAIL", reason, describe(opened.error()));
    return false;
  }
  log_connection("OPEN", reason, "policy=reuse-until-query-error");
  broker_.emplace(*std::move(opened));
  return true;
}

}  // namespace kiv::live
