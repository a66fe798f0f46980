#include "service/live/rest.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/peer/advertise_now.h"
#include "core/peer/snapshots.h"

namespace kiv::live {
namespace {

using home::testing::TestHome;
using os::testing::must;
using enum RestEvent;

std::string text_of(const RestResult& result) {
  if (!result) return result.error().text;
  return *result ? (*result)->text() : "";
}

TEST(Rest, EveryEventFromEveryState) {
  using Edges = std::array<std::string_view, 4>;  // Of rest, suspend, idle and wake.
  const Edges active{"Active->Dormant", "Active->Suspended", "", ""};
  const Edges dormant{"", "Dormant->Suspended", "Dormant->Suspended", "Dormant->Active"};
  const Edges suspended{"", "", "", "Suspended->Active"};
  const std::tuple<const char*, const char*, Edges> cases[] = {
      {"online", "active", active},      {"online", "Dormant", active},
      {"online", "dormant", dormant},    {"online", "suspended", suspended},
      {"unbound", "suspended", dormant}, {"offline", "active", suspended},
  };
  for (const auto& [status, recorded, edges] : cases) {
    for (std::size_t n = 0; const RestEvent event : {rest, suspend, idle, wake}) {
      SCOPED_TRACE(fmt::format("{} {} event {}", status, recorded, n));
      TestHome home;
      const home::Perch perch = home.make_perch(
          "bob", {.status = json::Word<home::Status>::of(status),
                  .rest = {.state = json::Word<RestState>::of(recorded), .dormant_since_ms = 100}});
      const std::string_view edge = edges.at(n++);

      const RestOptions options{.default_auto_suspend_ms = 50, .now_ms = 150};
      EXPECT_EQ(text_of(daemon_rest_event(home, "bob"_id, event, options)), edge);
      EXPECT_EQ(os::exists(perch.edge_echo_file()), edge.starts_with("Active"));
      EXPECT_EQ(os::exists(sync_pull_now_file(home)), edge.ends_with("Active"));
      EXPECT_EQ(os::exists(peer::advertise_now_file(home)), !edge.empty());
      if (edge.empty()) continue;
      const RestReading now = read_rest(home::Perch(home, "bob"_id)).value();
      EXPECT_TRUE(edge.ends_with(rest_state_name(now.state)));
      EXPECT_EQ(now.dormant_since_ms.value_or(0), edge.ends_with("Dormant") ? 150 : 0);
    }
  }
}

TEST(Rest, IdlingSuspendsOnlyAfterTheDelay) {
  using Ms = std::optional<std::uint64_t>;
  const struct {
    Ms since, own_delay, default_delay;
    bool suspends;
  } cases[] = {
      {900, {}, 100, true}, {901, {}, 100, false}, {900, 100, 500, true}, {900, 0, 100, false},
      {900, {}, {}, false}, {{}, {}, 100, false},  {5000, {}, 1, false},
  };
  for (const auto& [since, own_delay, default_delay, suspends] : cases) {
    TestHome home;
    home.make_perch("bob", {.rest = {.state = RestState::dormant,
                                     .dormant_since_ms = since,
                                     .auto_suspend_after_ms = own_delay}});
    const RestOptions options{.default_auto_suspend_ms = default_delay, .now_ms = 1000};
    EXPECT_EQ(must(daemon_rest_event(home, "bob"_id, idle, options)).has_value(), suspends);
  }
}

TEST(Rest, AFailedEchoIsReportedAfterTheStateIsSaved) {
  TestHome home;
  home.make_perch("bob");
  const auto echo = []() -> Result<> { return fail("no words"); };
  EXPECT_EQ(text_of(rest_event_with_echo(home, "bob"_id, suspend, {}, echo)),
            "transition echo failed (state persisted): no words");
  EXPECT_EQ(home.info("bob").rest.state, RestState::suspended);
}

TEST(Rest, AnEndpointOfAnotherNodeIsRoutedThere) {
  TestHome home;
  const NodeId node = must(NodeId::parse(std::string(64, 'a')));
  peer::SubnetRegistry registry;
  registry.merge_instance("bob"_id, {.node = node, .status = peer::Status::active, .epoch = 1});
  must(peer::save_registry_snapshot(home, "home"_subnet, registry));
  must(peer::save_registry_snapshot(home, "work"_subnet, registry));
  const auto route = [&](const PerchName& id, RestEvent event, bool allow_remote = true) {
    return RestRoute::Variant(route_rest_event(home, id, event, allow_remote));
  };

  EXPECT_EQ(std::get<RestRoute::Remote>(route("bob"_id, suspend)).node, node);
  EXPECT_EQ(std::get<RestRoute::AlreadyThere>(route("bob"_id, wake)).nodes, std::vector{node});
  EXPECT_TRUE(std::holds_alternative<RestRoute::NoRemoteArm>(route("bob"_id, rest)));
  EXPECT_TRUE(std::holds_alternative<RestRoute::NoInstance>(route("eve"_id, wake)));
  EXPECT_THAT(std::get<RestRoute::LocalFailed>(route("bob"_id, wake, false)).error.text,
              ::testing::HasSubstr("is not hosted on this node"));
}

}  // namespace
}  // namespace kiv::live
