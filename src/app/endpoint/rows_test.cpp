/*
 * Checks how rows are merged, ordered and shown, mostly by writing real perches, session logs and
 * registry snapshots into a temporary home and reading them back through gather_endpoints. The
 * display test works on hand-made rows instead, and needs no home.
 */
#include "app/endpoint/rows.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "core/trust/testing/subnets.h"

namespace kiv::endpoint {
namespace {

using home::testing::TestHome;
using os::testing::must;
using peer::Status;
using protocol::testing::node_id;
using ::testing::ElementsAre;
using ::testing::Field;

// Makes the node hold the subnet and stores a registry under the name in the resulting record,
// since gathering looks registries up by the names of held subnets. An id may come twice in rows,
// for different nodes.
void advertise(const Home& home, std::string_view subnet,
               const std::vector<std::pair<const char*, peer::Instance>>& rows) {
  peer::SubnetRegistry registry;
  for (const auto& [id, row] : rows) registry.merge_instance(must(PerchName::parse(id)), row);
  const auto record = trust::testing::hold_subnet(home, subnet);
  must(peer::save_registry_snapshot(home, record.name, registry));
}

TEST(EndpointRows, TheFirstStateThatAppliesIsShown) {
  using enum EpDisplay;
  const auto up = EpStatus::online;
  // Most rows also set a flag that a later test in display() would act on, so a change in the
  // order of those tests fails here. The first row leaves its status at the default, offline.
  const std::pair<EndpointRow, EpDisplay> cases[] = {
      {{.unbound = true, .controlled = true}, offline},
      {{.status = EpStatus::suspended, .controlled = true}, suspended},
      {{.status = up, .unbound = true, .controlled = true}, unbound},
      {{.kind = "live_agent", .status = up, .controlled = true}, controlled},
      {{.status = up, .controller = "laptop"}, controlled},
      {{.kind = "live_agent", .status = up}, harness_only},
      {{.kind = "live_agent", .status = up, .control = home::Control::by_broker}, online},
      {{.kind = "ready_agent", .status = up, .control = home::Control::not_by_broker}, online},
  };
  for (const auto& [row, display] : cases) {
    EXPECT_EQ(style_of(row.display()).label, style_of(display).label);
  }
}

TEST(EndpointRows, APerchSpeaksOnlyForThisNodesOwnAdvertisement) {
  const TestHome home;
  home.make_perch("bob", {.status = home::Status::offline});
  home.make_perch("hand", {.type = protocol::EndpointType::Kind::worker});
  advertise(home, "home",
            {{"bob", {.node = *trust::own_node_hex(home), .status = Status::active}},
             {"bob", {.node = node_id('b'), .status = Status::active}},
             {"mind",
              {.node = node_id('b'),
               .status = Status::active,
               .endpoint_type = protocol::EndpointType::Kind::psyche}}});

  // The triples are local, on_this_node and online. Bob's perch is offline, and this node's
  // advertisement of bob follows it although it says active. The other node's bob stays online.
  // The worker and the psyche give no row, which leaves three.
  std::vector<std::tuple<bool, bool, bool>> seen;
  for (const auto& row : gather_endpoints(home)) {
    seen.emplace_back(row.local, row.on_this_node, row.is_online());
  }
  EXPECT_THAT(seen, ElementsAre(std::tuple(true, true, false), std::tuple(false, true, false),
                                std::tuple(false, false, true)));
}

TEST(EndpointRows, TheLiveliestSightingWinsAndAllSubnetsAreKept) {
  const TestHome home;
  // "two" replaces "one", since dormant counts as online and beats suspended. "three" is online as
  // well, but a tie keeps the earlier sighting, so the description stays "two" while all three
  // subnets are listed.
  for (const auto& [subnet, status] :
       {std::pair{"one", Status::suspended}, {"two", Status::dormant}, {"three", Status::active}}) {
    advertise(home, subnet,
              {{"bob", {.node = node_id('b'), .status = status, .resources = subnet}}});
  }
  const auto rows = gather_endpoints(home);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_TRUE(rows[0].is_online());
  EXPECT_EQ(rows[0].description, "two");
  EXPECT_THAT(rows[0].subnets, ElementsAre("one", "two", "three"));
}

TEST(EndpointRows, SessionsComeNewestFirstWithoutThoseInTheStateHome) {
  const TestHome home;
  const home::Perch perch = home.make_perch("bob", {.status = home::Status::offline});
  // Session b ran in the perch's own folder, which lies in the state home, so it is dropped. Of
  // the others c is the newer and has no folder, hence the empty label before "app".
  must(home::sessions_log::append(perch, {.session_id = "a", .cwd = "/src/app"}));
  must(home::sessions_log::append(perch, {.session_id = "b", .cwd = perch.dir().native()}));
  must(home::sessions_log::append(perch, {.session_id = "c"}));
  EXPECT_THAT(
      gather_endpoints(home).at(0).resume_rows,
      ElementsAre(Field(&ResumeRow::project_label, ""), Field(&ResumeRow::project_label, "app")));
}

}  // namespace
}  // namespace kiv::endpoint
