/*
 * Pins two decisions behind a seal: which subnet binds it, and what the command prints for the
 * reply that the ceremony got. Both tests walk a table and call one function per row, with no
 * home, daemon or socket set up.
 */
#include "service/courier/seal.h"

#include <gmock/gmock.h>

namespace kiv::courier {
namespace {

using Kind = SealBindRefusal::Kind;

TEST(SealBinding, TakesTheNamedSubnetTheAnchorOrTheSmallestShared) {
  // The rows rest on what this set shares with the destination. Against {"c", "b"} the anchor
  // "home" is the minter's but not shared, so the smallest common one, "b", binds, though "c" is
  // written first.
  const SubnetSet minter{"b", "c", "home"};
  const struct {
    std::optional<std::string> named, anchor;
    // Absent is not the same as sharing nothing: with no destination the anchor binds as it
    // stands, while a destination of only "x" gives no_shared.
    std::optional<SubnetSet> destination;
    std::variant<std::string, Kind> bound;
  } cases[] = {
      {"c", "home", SubnetSet{"x"}, "c"},  // The destination is not asked.
      {"x", "x", std::nullopt, Kind::not_minter_member},
      {{}, "far", std::nullopt, "far"},  // The minter's anchor, in its registry or not.
      {{}, {}, std::nullopt, Kind::no_anchor},
      {{}, "home", SubnetSet{"c", "home"}, "home"},
      {{}, "home", SubnetSet{"c", "b"}, "b"},
      {{}, {}, SubnetSet{"c"}, "c"},
      {{}, "home", SubnetSet{"x"}, Kind::no_shared},
  };
  for (const auto& one : cases) {
    // The index of the row, so that a failure tells its case.
    SCOPED_TRACE(&one - cases);
    const auto bound = resolve_binding_subnet(one.named, one.anchor, minter, one.destination);
    if (const auto* subnet = std::get_if<std::string>(&one.bound)) {
      EXPECT_EQ(bound.value(), *subnet);
    } else {
      EXPECT_EQ(bound.error().kind, std::get<Kind>(one.bound));
    }
  }
  EXPECT_EQ(resolve_binding_subnet("x", {}, minter, {}).error().render(),
            "SEAL_SUBNET_NOT_MINTER_MEMBER:x: the minter endpoint is not a member of that subnet, "
            "so no ceremony code could ever verify in it");
}

TEST(SealBinding, ARepliedOutcomeIsPrintedAsTheDaemonWordedIt) {
  // Status 0 needs both the admission and a token. The rows with status 1 leave out empty and put
  // a text in err, even where the reply had none.
  const struct {
    ipc::SealCeremonyReply reply;
    SealVerbOutcome printed;
  } cases[] = {
      {{"admitted", "seal x minted", "k7m2n4p6q8"}, {"k7m2n4p6q8", 0, ""}},
      {{"admitted", "", std::nullopt},
       {"", 1,
        "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing "
        "citable was returned"}},
      {{"cancelled", "the operator cancelled", std::nullopt}, {"", 1, "the operator cancelled"}},
      {{"refused", "", std::nullopt}, {"", 1, "SEAL_MINT_REFUSED"}},
  };
  for (const auto& one : cases) {
    const SealVerbOutcome printed = mint_outcome(one.reply);
    EXPECT_EQ(std::tie(printed.out, printed.status, printed.err),
              std::tie(one.printed.out, one.printed.status, one.printed.err));
  }
}

}  // namespace
}  // namespace kiv::courier
