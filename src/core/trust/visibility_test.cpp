/*
 * Checks which rule decides that an endpoint is hidden, with syncing as its opposite for a listed
 * subnet, and then that detached subnets drop out of those served. The first test fills a store in
 * memory for each case; the second goes through stores kept in a test home.
 */
#include "core/trust/visibility.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"
#include "core/trust/attachment.h"
#include "core/trust/testing/subnets.h"

namespace kiv::trust {
namespace {

using os::testing::must;

TEST(Visibility, TheOverrideThenTheSubnetThenTheEndpointDecides) {
  const struct {
    std::optional<bool> chosen;
    bool subnet_hides_new;
    std::optional<bool> own_default;
    bool hidden;
  } cases[] = {
      {false, true, true, false}, {true, false, false, true}, {{}, true, false, true},
      {{}, false, true, true},    {{}, false, false, false},  {{}, false, {}, false},
  };
  for (const auto& [chosen, subnet_hides_new, own_default, hidden] : cases) {
    VisibilityStore store;
    // Shown in "far" but not listed for it, so synced can be false there only because of the list.
    store.overrides["bob"]["far"] = false;
    if (chosen) store.overrides["bob"]["lab"] = *chosen;
    if (own_default) store.default_hide["bob"] = *own_default;
    store.set_sync_subnets("bob", {"lab"});
    SCOPED_TRACE(json::write(store));

    EXPECT_EQ(store.hidden("bob", "lab", subnet_hides_new), hidden);
    EXPECT_EQ(store.synced("bob", "lab", subnet_hides_new), !hidden);
    EXPECT_FALSE(store.synced("bob", "far", subnet_hides_new));
    EXPECT_TRUE(store.remove_endpoint("bob"));
    // The second removal finds nothing, so the first must have cleared all the maps, not just one.
    EXPECT_FALSE(store.remove_endpoint("bob"));
  }
}

TEST(Attachment, DetachedSubnetsAreHeldButNotServed) {
  const home::testing::TestHome home;
  for (const char* name : {"c", "b", "a"}) testing::hold_subnet(home, name);
  const auto set_detached = [&](std::string_view name, bool detach) {
    return must(AttachmentStore::update(
        home, [&](AttachmentStore& store) { return store.set_detached(name, detach); }));
  };

  // Listed twice on purpose: attaching "a" once below must clear both entries, or "a" would not be
  // served at the end.
  must(AttachmentStore::reset_to(home, {"a", "a"}));
  EXPECT_FALSE(set_detached("a", true));
  EXPECT_TRUE(set_detached("a", false));
  EXPECT_TRUE(set_detached("b", true));
  EXPECT_THAT(load_serving_subnets(home).names(), ::testing::ElementsAre("c", "a"));
}

}  // namespace
}  // namespace kiv::trust
