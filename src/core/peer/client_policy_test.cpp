#include "core/peer/client_policy.h"

#include <gmock/gmock.h>

namespace kiv::peer {
namespace {

using enum AttachIntent;

TEST(ClientPolicy, AVersionIsThreePlainNumbers) {
  EXPECT_EQ(attach_client_version("10.0.18446744073709551615"), (ClientVersion{10, 0, UINT64_MAX}));
  for (const char* bad : {"", "1.2", "1.2.3.", "1..3", "01.2.3", "1.2.00", "1.2.3 ", "+1.2.3",
                          "v1.2.3", "1.2.3-rc", "1.2.18446744073709551616"}) {
    EXPECT_FALSE(attach_client_version(bad)) << bad;
  }
}

TEST(ClientPolicy, AffectsOlderClientsOfItsPlatformsAndRoles) {
  const AttachClientPolicy policy{"0.10.0", {"macos", "linux"}, {control}, "slow"};
  const AttachClientIdentity old{"0.9.9", "linux"};
  EXPECT_TRUE(policy.affects(old, control));
  EXPECT_TRUE(policy.affects(old, take));
  EXPECT_FALSE(policy.affects(old, viewer));

  for (const AttachClientIdentity& spared : std::vector<AttachClientIdentity>{
           {"0.10.0", "linux"}, {"1.0.0", "linux"}, {"dev", "linux"}, {"0.9.9", "Linux"}}) {
    EXPECT_FALSE(policy.affects(spared, control)) << spared.version;
  }
  for (const AttachClientPolicy& idle :
       std::vector<AttachClientPolicy>{{"0.10", {"linux"}, {control}, "bad version"},
                                       {"0.10.0", {"linux"}, {take}, "no such role"},
                                       {"0.10.0", {"linux"}, {control}, " \u3000"}}) {
    EXPECT_FALSE(idle.affects(old, take)) << idle.reason;
  }
}

TEST(ClientPolicy, KnownDefectsSpareThisRelease) {
  EXPECT_EQ(policies_affecting({"0.62.9", "windows"}, take).size(), 2);
  EXPECT_EQ(policies_affecting({"0.62.9", "linux"}, control).size(), 1);
  EXPECT_TRUE(policies_affecting(AttachClientIdentity::own(), control).empty());
}

}  // namespace
}  // namespace kiv::peer
