#include "core/trust/node_posture.h"

#include <gmock/gmock.h>

#include "base/os/testing/fake_clock.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/protocol/testing/names.h"
#include "core/trust/access_store.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using Kind = PostureRefresh::Kind;

class NodePostureTest : public ::testing::Test {
 protected:
  NodePostureTest() {
    must(SubnetStore::update(home, [&](SubnetStore& store) -> Result<> {
      KIV_TRY(store.create_subnet("lab"_subnet, Mode::open, clock));
      KIV_TRY(store.note_declared_seen("lab", Mode::closed, 1));
      return {};
    }));
  }

  SubnetRecord lab() const { return *SubnetStore::load(home).find("lab"); }

  home::testing::TestHome home;
  const os::testing::FakeClock clock{1'000};
  Path access = home / "identity/trust/access.json";
};

TEST_F(NodePostureTest, ASurfacePostureIsWrittenOnlyWhenItChanges) {
  EXPECT_TRUE(must(set_node_surface_posture(home, "MSG", Mode::closed)));
  EXPECT_FALSE(must(set_node_surface_posture(home, "MSG", Mode::closed)));
  EXPECT_EQ(AccessStore::load(home).node_surface_mode("MSG"), Mode::closed);
  EXPECT_TRUE(must(set_node_surface_posture(home, "MSG", std::nullopt)));
  EXPECT_FALSE(must(set_node_surface_posture(home, "MSG", std::nullopt)));
  EXPECT_EQ(AccessStore::load(home).node_surface_mode("MSG"), std::nullopt);
}

TEST_F(NodePostureTest, ADeclaredPostureIsEnforcedAndThenMarkedAdopted) {
  EXPECT_EQ(must(refresh_subnet_posture(home, "nowhere")).kind, Kind::no_subnet);

  const PostureRefresh adopted = must(refresh_subnet_posture(home, "lab"));
  EXPECT_EQ(adopted.kind, Kind::adopted);
  EXPECT_EQ(adopted.mode, Mode::closed);
  EXPECT_EQ(AccessStore::load(home).captured_subnet_mode("lab"), Mode::closed);
  EXPECT_EQ(lab().mode, Mode::closed);
  EXPECT_FALSE(lab().declared_seen);

  const PostureRefresh again = must(refresh_subnet_posture(home, "lab"));
  EXPECT_EQ(again.kind, Kind::current);
  EXPECT_FALSE(again.fallback_changed);
}

TEST_F(NodePostureTest, AnUnreadableAccessStoreChangesNeitherStore) {
  home.dir.write(access, "{damaged");
  EXPECT_EQ(refresh_subnet_posture(home, "lab").error().kind,
            PostureFailureKind::access_unreadable);
  EXPECT_EQ(lab().mode, Mode::open);
  EXPECT_TRUE(lab().declared_seen);
  EXPECT_EQ(set_node_posture(home, Mode::closed).error().kind,
            PostureFailureKind::access_unreadable);
  EXPECT_EQ(home.dir.read(access), "{damaged");
}

}  // namespace
}  // namespace kiv::trust
