#include "core/home/machine_id.h"

#include <gmock/gmock.h>

#include "base/crypto/hash.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

TEST(MachineId, DigestsTheFirstSystemFileThatHoldsOne) {
  const testing::TestHome home;
  const std::string absent = home / "absent";
  const std::string blank = home.dir.write("blank", " \n");
  const std::string real = home.dir.write("real", "\tabc\n");
  home.dir.write("identity/machine-id", "stand-in");
  const std::string_view files[] = {absent, blank, real};
  EXPECT_EQ(machine_id_hash(home, files), crypto::sha256_hex("kiv-machine-id:abc"));
}

TEST(MachineId, WithoutOneTheHomeKeepsAStandIn) {
  const testing::TestHome home;
  home.dir.write("identity/machine-id", " ");
  const auto id = machine_id_hash(home, {});
  const std::string raw = home.dir.read("identity/machine-id");
  EXPECT_EQ(raw.size(), 64);
  EXPECT_EQ(id, crypto::sha256_hex("kiv-machine-id:" + raw));
  EXPECT_EQ(machine_id_hash(home, {}), id);
  EXPECT_EQ(machine_id_hash(Home(home.dir.write("a-file", "")), {}), std::nullopt);
}

}  // namespace
}  // namespace kiv::home
