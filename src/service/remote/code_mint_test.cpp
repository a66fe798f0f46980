#include "service/remote/code_mint.h"

#include <gmock/gmock.h>

#include "base/os/testing/fake_clock.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/protocol/testing/names.h"
#include "core/trust/node_key.h"
#include "link/pairing/code_seal.h"

namespace kiv::remote {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::MatchesRegex;

TEST(CodeMint, ACodeSealedToSubnetsOpensForTheirMembersAndNamesThisNode) {
  home::testing::TestHome home;
  trust::SubnetStore store;
  const os::testing::FakeClock clock{1};
  const auto lab = must(store.create_subnet("lab"_subnet, trust::Mode::open, clock));
  const auto far = must(store.create_subnet("far"_subnet, trust::Mode::open, clock));

  const MintedCode local = must(mint_code(home, store, {}));
  EXPECT_THAT(local.code, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(local.handed, local.code);

  const MintedCode sealed = must(mint_code(home, store, {"lab", "far"}));
  const pairing::SealCandidate held[] = {{"far", far.seed_bytes().value()},
                                         {"lab", lab.seed_bytes().value()}};
  const auto opened = pairing::open_all_among(held, sealed.handed);
  ASSERT_THAT(opened, ElementsAre(Field(&pairing::OpenedCode::label, "far"),
                                  Field(&pairing::OpenedCode::label, "lab")));
  EXPECT_EQ(opened[0].code.secret_hex(), sealed.code);
  const std::string node = must(trust::load_or_create_node_key(home)).node_id().str();
  EXPECT_EQ(opened[0].code.node_short_hex(), node.substr(0, 8));

  EXPECT_EQ(mint_code(home, store, {"lab", "gone"}).error().text,
            "KNOCK_SUBNET_SEED_UNREADABLE: \"gone\" holds no readable seed, so a code cannot be "
            "sealed to it");
}

}  // namespace
}  // namespace kiv::remote
