/*
 * Gathers facts on each IP family, from environment switches and TCP probes, and then turns them
 * into a choice or an error. The two steps are kept apart: `select_families` sees only the facts
 * and does no I/O. The defaults of the facts stand in for probes that did not run.
 */
#include "link/transport/family_gate.h"

#include "base/os/environment.h"
#include "base/os/socket.h"
#include "base/os/thread.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::transport {

bool env_flag(std::string_view name) {
  const auto value = os::env(name);
  // Bytes that are not UTF-8 count as unset. A word that is not listed below turns the flag on,
  // even "off".
  if (!value || !text::is_valid_utf8(*value)) return false;
  const std::string word = text::ascii_lower(text::trim(*value));
  return !word.empty() && word != "0" && word != "no" && word != "false";
}

namespace {

// Whether a TCP connection to the address opens within 1.5 seconds.
bool probe_family(std::string_view target) {
  return os::Socket::connect_tcp(target, std::chrono::milliseconds(1500)).has_value();
}

struct FamilyFacts {
  bool ipv4_reachable = true;
  bool ipv6_reachable = true;
  bool ipv4_disabled = false;
  bool ipv6_disabled = false;
};

// Fails when both are disabled. When neither is reachable, both are bound.
Result<FamilyChoice> select_families(const FamilyFacts& facts) {
  if (facts.ipv4_disabled && facts.ipv6_disabled) {
    return fail(
        "both IPv4 and IPv6 force-disabled (KIV_DISABLE_IPV4 + KIV_DISABLE_IPV6) — no family left "
        "to bind");
  }
  if (facts.ipv4_disabled) return FamilyChoice::ipv6_only;
  if (facts.ipv6_disabled) return FamilyChoice::ipv4_only;
  if (facts.ipv4_reachable == facts.ipv6_reachable) return FamilyChoice::both;
  return facts.ipv4_reachable ? FamilyChoice::ipv4_only : FamilyChoice::ipv6_only;
}

}  // namespace

Result<FamilyChoice> decide_bind_families(const RelayChoice& relay, const ProbeTargets& targets) {
  FamilyFacts facts{.ipv4_disabled = env_flag("KIV_DISABLE_IPV4"),
                    .ipv6_disabled = env_flag("KIV_DISABLE_IPV6")};
  // With one family disabled the probes could not change the outcome, since `select_families`
  // looks at the switches first.
  if (!facts.ipv4_disabled && !facts.ipv6_disabled && !relay.servers.empty()) {
    facts.ipv6_reachable = false;  // Also the answer if its thread cannot start.
    // Both probes run at once, each writing its own field, so the wait is that of the slower one.
    // The thread must have ended when `beside` leaves this block, because `select_families` reads
    // its answer next.
    const auto beside = os::Thread::start(
        "kiv-net-probe", [&] { facts.ipv6_reachable = probe_family(targets.ipv6); });
    facts.ipv4_reachable = probe_family(targets.ipv4);
  }
  return select_families(facts);
}

}  // namespace kiv::transport
