/*
 * Checks the gate at three levels: how a switch is read, when probes run and how their answers
 * combine, and what a real endpoint then binds and prints. The probes are aimed at a local
 * listener or at a port where none is expected.
 */
#include "link/transport/family_gate.h"

#include "base/os/socket.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::transport {
namespace {

using os::testing::must;
using os::testing::ScopedEnv;

TEST(FamilyGate, ReadsASwitch) {
  for (const char* value : {"1", " yes ", "off", "true"}) {
    const ScopedEnv set("KIV_DISABLE_IPV4", value);
    EXPECT_TRUE(env_flag("KIV_DISABLE_IPV4")) << value;
  }
  // The last one is no valid UTF-8, and "\tNo\n" has to be both trimmed and lowered before it
  // matches.
  for (const char* value : {"", " ", "0", "\tNo\n", "False", "\xff"}) {
    const ScopedEnv set("KIV_DISABLE_IPV4", value);
    EXPECT_FALSE(env_flag("KIV_DISABLE_IPV4")) << value;
  }
}

TEST(FamilyGate, ProbesOnlyWhenThereIsARelayToReach) {
  const testing::PrivateNetwork network;
  const auto listener = must(os::Listener::bind_loopback());
  // This serves as the open target of either family, since a probe connects to whatever address it
  // is given. That is why an IPv4 address can stand in the IPv6 place below.
  const std::string open = fmt::format("127.0.0.1:{}", listener.port());
  const std::string shut = "[::1]:1";
  const auto relay = RelayChoice::custom({{"https://relay.example"}});

  EXPECT_EQ(decide_bind_families(RelayChoice::preset(), {open, shut}), FamilyChoice::both);
  {
    const ScopedEnv set("KIV_DISABLE_IPV4", "1");
    EXPECT_EQ(decide_bind_families(relay, {open, shut}), FamilyChoice::ipv6_only);
  }
  // A probe's connection would still be waiting in the listener's queue, so this covers both calls
  // above. It has to come before the calls below, which do connect.
  EXPECT_FALSE(listener.accept(os::Instant{})) << "a probe ran";

  EXPECT_EQ(decide_bind_families(relay, {open, shut}), FamilyChoice::ipv4_only);
  // A target that cannot be parsed counts as unreachable, like one that refuses.
  EXPECT_EQ(decide_bind_families(relay, {"no address", open}), FamilyChoice::ipv6_only);
  EXPECT_EQ(decide_bind_families(relay, {open, open}), FamilyChoice::both);
  EXPECT_EQ(decide_bind_families(relay, {shut, shut}), FamilyChoice::both);
}

TEST(FamilyGate, DecidesWhatAnEndpointBinds) {
  struct Case {
    const char* disable_ipv4;
    const char* disable_ipv6;
    BindScope scope;
    std::string_view outcome;
    std::string_view line;
  };
  const testing::PrivateNetwork network;
  // The switches matter only to an endpoint on all interfaces: the last two cases set both and
  // still get both families. An empty value reads as unset, so each case settles both variables
  // whatever the test inherited.
  for (const Case& each : std::vector<Case>{
           {"", "", BindScope::any, "IPv4+IPv6", ""},
           {"", "1", BindScope::any, "IPv4-only",
            "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)\n"},
           {"1", "", BindScope::any, "IPv6-only",
            "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)\n"},
           {"1", "1", BindScope::any,
            "endpoint bind failed: both IPv4 and IPv6 force-disabled (KIV_DISABLE_IPV4 + "
            "KIV_DISABLE_IPV6) — no family left to bind",
            ""},
           {"1", "1", BindScope::loopback, "IPv4+IPv6", ""},
           {"1", "1", BindScope::fixed_port, "IPv4+IPv6", ""}}) {
    const ScopedEnv ipv4("KIV_DISABLE_IPV4", each.disable_ipv4);
    const ScopedEnv ipv6("KIV_DISABLE_IPV6", each.disable_ipv6);
    // The bind runs in a child so that its stderr can be compared as a whole; a line too many
    // fails as well as a missing one.
    const auto ran = os::testing::run_forked([&] {
      const auto bound = NetEndpoint::bind_scoped(protocol::Identity::generate(),
                                                  {.scope = each.scope, .port = 4000});
      EXPECT_EQ(bound ? bound->bound_families() : bound.error().text, each.outcome);
    });
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.err, each.line);
  }
}

}  // namespace
}  // namespace kiv::transport
