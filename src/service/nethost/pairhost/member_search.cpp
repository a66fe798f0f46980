/*
 * Looks for a member of a subnet by deriving rendezvous tokens from its name, and where there is a
 * wide-area lookup from its code too, and asking under them until somebody answers. MeetTargets
 * gives the tokens for a step, meet_once asks under them one time, and sweep repeats an attempt
 * until it succeeds or the time is up. pair_meet ends with an address, while connect_seed_holder
 * goes on to a pairing connection within the same attempt. The step is read from the ceremony
 * clock at each meeting, so a long search moves on with the steps.
 */
#include "service/nethost/pairhost/member_search.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// The tokens to probe: the name's, around the step, and with a code those of the code too, which
// only the wide-area lookup holds. These take long to derive, and are kept from one attempt to the
// next.
class MeetTargets {
 public:
  MeetTargets(std::string_view subnet, std::string_view code) : subnet_(subnet), code_(code) {}

  std::vector<pairing::RendezvousToken> at(std::uint64_t step) {
    const auto window = pairing::rendezvous_window(subnet_, step);
    std::vector<pairing::RendezvousToken> tokens(window.begin(), window.end());
    if (code_.empty()) return tokens;
    // At step 10 this drops step 8 and older (8 + 1 < 10) and keeps step 9, which is still probed.
    std::erase_if(coded_, [&](const auto& kept) { return kept.first + 1 < step; });
    for (const std::uint64_t near : {pairing::step_before(step), step, step + 1}) {
      auto kept = coded_.find(near);
      if (kept == coded_.end()) {
        const auto token = pairing::coded_rendezvous_token(subnet_, near, code_);
        // A failure is not kept, so the next attempt derives this token again; the others are
        // probed meanwhile.
        if (!token) continue;
        kept = coded_.emplace(near, *token).first;
      }
      if (std::ranges::find(tokens, kept->second) == tokens.end()) tokens.push_back(kept->second);
    }
    return tokens;
  }

 private:
  const std::string subnet_;
  const std::string code_;
  std::map<std::uint64_t, pairing::RendezvousToken> coded_;
};

Result<NodeAddr, MeetError> meet_once(const NetHost& host, MeetTargets& targets) {
  return pairing::meet_via_rendezvous(*host.endpoint(), targets.at(current_step()));
}

Result<Connection> connect_to(const NetHost& host, const NodeAddr& addr) {
  return host.endpoint()->connect_with_alpn(addr, transport::pair_alpn, host.limits().op_bound);
}

// Gives the first success, or the first failure after the search's time is up.
auto sweep(const NetHost& host, const auto& attempt) {
  // The deadline is set once and looked at after an attempt: even a search of 0s makes one, and
  // one that is under way is not cut short.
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

JoinResult<std::optional<NodeAddr>> pair_meet(const NetHost& host, std::string_view subnet,
                                              bool verbose) {
  const os::Instant start = os::now();
  int attempts = 0;
  MeetTargets targets(subnet, "");
  const auto attempt = [&] {
    ++attempts;
    return meet_once(host, targets);
  };
  if (host.has_wide_area_lookup()) {
    auto met = attempt();
    // The error is dropped on purpose: here no answer by name means that the code is needed, not
    // that the join has failed.
    if (!met) return std::nullopt;
    return std::optional(*std::move(met));
  }
  auto met = sweep(host, attempt);
  if (!met) {
    // A wrong clock looks under the wrong ids.
    pairing::ceremony_clock().force_refresh();
    // Reads the step anew, now from the refreshed clock. It comes on top of the sweep, so a search
    // of 0s counts two attempts.
    met = attempt();
  }
  if (met) return *std::move(met);
  return fail(JoinFail::no_seed_holder(
      verbose ? meet_failure_detail(host, met.error(), attempts, os::now() - start)
              : met.error().text));
}

JoinResult<Connection> connect_seed_holder(const NetHost& host, std::string_view subnet,
                                           std::string_view code,
                                           const std::optional<NodeAddr>& responder_addr) {
  const auto or_no_seed_holder = [](auto connection) -> JoinResult<Connection> {
    if (!connection) return fail(JoinFail::no_seed_holder(connection.error().text));
    return *std::move(connection);
  };
  if (responder_addr) return or_no_seed_holder(connect_to(host, *responder_addr));

  // Without a lookup the code's tokens could find nobody, and deriving them would only slow the
  // search.
  const bool by_code = host.has_wide_area_lookup() && !code.empty();
  MeetTargets targets(subnet, by_code ? code : "");
  auto found = sweep(host, [&]() -> Result<Connection, MeetError> {
    auto connection = connect_to(host, KIV_TRY(meet_once(host, targets)));
    // Turned into a MeetError, so that sweep treats a member that was found but not reached like
    // one that was not found, and looks again.
    if (!connection) return fail(pairing::meet_net_error(connection.error()));
    return *std::move(connection);
  });
  // A wrong code is looked for under ids that nobody serves: it looks like no member at all.
  if (!found && by_code) {
    return fail(JoinFail::no_seed_holder(
        fmt::format("{} (through the lookup servers a member answers only to its subnet's current "
                    "code: is it the one shown now?)",
                    found.error().text)));
  }
  return or_no_seed_holder(std::move(found));
}

}  // namespace kiv::nethost
