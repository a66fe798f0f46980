#include "service/harness/reserved_bind.h"

#include <algorithm>

#include "base/os/output.h"
#include "core/trust/engine_room.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/socket_names.h"

namespace kiv::harness {
namespace {

constexpr std::chrono::seconds probe_bound{15};

// The error's text is the probe's finding.
Result<> probe_hosted(const Home& home, const std::string& id) {
  auto broker = ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), probe_bound);
  if (!broker) return fail("unreachable");
  const auto reply = broker->sessions();
  if (!reply) return fail("query-failed err={}", reply.error());
  if (std::ranges::count(reply->sessions, id, &ipc::SessionInfo::endpoint) > 0) return {};
  if (std::ranges::count(reply->bringing_up, id) > 0) return {};
  return fail("no-row sessions={} inflight={}", reply->sessions.size(), reply->bringing_up.size());
}

}  // namespace

std::optional<std::string> reserved_bind_refusal(const Home& home, const EndpointId& id) {
  auto refusal = trust::reserved_id_refusal(id);
  if (!refusal) return std::nullopt;
  const auto hosted = probe_hosted(home, id.str());
  if (hosted) return std::nullopt;
  os::report("ER_HOSTED_PROBE:{}", hosted.error());
  return refusal;
}

}  // namespace kiv::harness
