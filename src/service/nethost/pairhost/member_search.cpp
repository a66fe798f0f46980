#include "service/nethost/pairhost/member_search.h"

#include <utility>

#include "link/pairing/ceremony_clock.h"
#include "link/pairing/meet.h"
#include "link/pairing/totp.h"

namespace kiv::nethost {
namespace {

using pairing::MeetError;
using transport::Connection;
using transport::NodeAddr;

constexpr std::chrono::milliseconds pause_between_attempts{500};

std::uint64_t current_step() { return pairing::step_of(pairing::ceremony_now_secs()); }

Result<NodeAddr, MeetError> meet_once(const NetHost& host, std::string_view subnet) {
  return pairing::meet_via_rendezvous(*host.endpoint(), subnet, current_step());
}

Result<Connection> connect_to(const NetHost& host, const NodeAddr& addr) {
  return host.endpoint()->connect_with_alpn(addr, transport::pair_alpn, host.limits().op_bound);
}

// Gives the first success, or the first failure after the search's time is up.
auto sweep(const NetHost& host, const auto& attempt) {
  for (const os::Deadline deadline = host.limits().pairing.search;;) {
    auto outcome = attempt();
    if (outcome || deadline.passed()) return outcome;
    os::sleep_for(pause_between_attempts);
  }
}

std::string meet_failure_detail(const NetHost& host, const MeetError& last_error, int attempts,
                                os::Duration elapsed) {
  return fmt::format(
      "no member answered after {} rendezvous attempt(s) over {}s (deadline {}s).\n"
      "  bound families: {}\n"
      "  joiner clock: {}\n"
      "  discovery: ±1 TOTP window = 3 derived rendezvous ids per attempt (resolved via mDNS and "
      "any lookup_servers)\n"
      "  last error: {}",
      attempts, os::to_ms(elapsed) / 1000, host.limits().pairing.search.count(),
      host.endpoint()->bound_families(), pairing::describe_ceremony_clock(), last_error);
}

}  // namespace

JoinResult<NodeAddr> pair_meet(const NetHost& host, std::string_view subnet, bool verbose) {
  const os::Instant start = os::now();
  int attempts = 0;
  const auto attempt = [&] {
    ++attempts;
    return meet_once(host, subnet);
  };
  auto met = sweep(host, attempt);
  if (!met) {
    // A wrong clock looks under the wrong ids.
    pairing::ceremony_clock().force_refresh();
    met = attempt();
  }
  if (met) return *std::move(met);
  return fail(JoinFail::no_seed_holder(
      verbose ? meet_failure_detail(host, met.error(), attempts, os::now() - start)
              : met.error().text));
}

JoinResult<Connection> connect_seed_holder(const NetHost& host, std::string_view subnet,
                                           const std::optional<NodeAddr>& responder_addr) {
  const auto or_no_seed_holder = [](auto connection) -> JoinResult<Connection> {
    if (!connection) return fail(JoinFail::no_seed_holder(connection.error().text));
    return *std::move(connection);
  };
  if (responder_addr) return or_no_seed_holder(connect_to(host, *responder_addr));

  return or_no_seed_holder(sweep(host, [&]() -> Result<Connection, MeetError> {
    auto connection = connect_to(host, KIV_TRY(meet_once(host, subnet)));
    if (!connection) return fail(pairing::meet_net_error(connection.error()));
    return *std::move(connection);
  }));
}

}  // namespace kiv::nethost
