#include "core/home/perch_entries.h"

#include "base/os/testing/results.h"
#include "core/home/address_registry.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using ::testing::ElementsAre;
using Kind = protocol::EndpointType::Kind;

TEST(PerchEntries, ListEveryEndpointWithARecordEvenADamagedOne) {
  const testing::TestHome home;
  EXPECT_TRUE(enumerate(home).empty());

  home.make_perch("bob");
  home.dir.write("fenery/bob/ready", "");
  os::testing::must(register_address(home, "bob"_id, "127.0.0.1:1"));
  home.make_perch("ann", {.type = Kind::live_agent, .status = Status::unbound});
  home.dir.write("fenery/cat/info.json", "{");
  home.make_bare_perch("dan");
  EXPECT_THAT(enumerate(home),
              ElementsAre(PerchEntry{.id = "ann"_id, .type = Kind::live_agent, .unbound = true},
                          PerchEntry{"bob"_id, Kind::ready_agent, "127.0.0.1:1", true, true},
                          PerchEntry{.id = "cat"_id}));

  home.make_perch("bob-w1", {.type = Kind::worker});
  home.dir.write("fenery/bob/nested/bob-w2/info.json", "{");
  home.dir.write("fenery/bob/nested/bob-psyche/psyche-custody.json", "{}");
  const PerchEntry worker{.id = "bob-w1"_id, .type = Kind::worker, .alive = true};
  EXPECT_THAT(enumerate_nested(home, "bob"_id),
              ElementsAre(NestedPerch{"bob-psyche"_id, home.perch("bob-psyche")},
                          NestedPerch{worker.id, home.perch("bob-w1"), worker}));
}

}  // namespace
}  // namespace kiv::home
