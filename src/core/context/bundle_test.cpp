/*
 * Passes bundles between separate stores to check that a requester gets what it lacks and no more,
 * and that nothing in a request or a bundle reaches beyond the context branches. Requests are
 * written as a peer might send them, including names that git would read as revisions or options.
 */
#include "core/context/bundle.h"

#include "base/os/file.h"
#include "core/context/testing/test_store.h"

namespace kiv::context {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestStore;

std::vector<std::string> bundle_of(const TestStore& store, std::vector<BundleRequest> requests) {
  return must(create_bundle(store.branch_store(), store.home / "bundle", requests));
}

TEST(Bundle, HoldsOnlyWhatTheRequesterLacks) {
  const TestStore store;
  const std::string first = store.put("a-bob", "file", "1");
  const std::string second = store.put("a-bob", "file", "2");
  must(store.branch_store().branch_at("a-behind", first));
  // The first request is up to date, the second is ahead of our tip, and the third names no
  // branch.
  EXPECT_THAT(bundle_of(store, {{"a-bob", second}, {"a-behind", second}, {"a-absent"}}), IsEmpty());
  EXPECT_FALSE(os::exists(store.home / "bundle"));

  const TestStore newcomer;
  EXPECT_THAT(bundle_of(store, {{"a-bob", first}, {"a-bob"}}), ElementsAre("a-bob"));
  // The bundle leaves out the first commit, which the newcomer does not have, so git refuses it.
  EXPECT_FALSE(fetch_bundle(newcomer.branch_store(), store.home / "bundle"));

  // The unknown tip is ignored, so this bundle carries the full history and the newcomer can take
  // it.
  bundle_of(store, {{"a-bob", std::string(40, 'f')}, {"a-behind"}});
  EXPECT_THAT(must(fetch_bundle(newcomer.branch_store(), store.home / "bundle")),
              ElementsAre(std::pair("a-behind", first), std::pair("a-bob", second)));
  EXPECT_THAT(must(newcomer.branch_store().branches()), IsEmpty());
}

TEST(Bundle, APeersTextIsNeverARevisionOrAnOption) {
  const TestStore store;
  const std::string hidden = store.put("a-hidden", "file", "secret");
  store.put("p-x", "file", "shared");
  must(store.branch_store().branch_at("other", hidden));
  // Has the form that git describe prints, which rev-parse would resolve to the hidden commit by
  // its last eight digits.
  const std::string described = "p-x-g" + hidden.substr(0, 8);
  EXPECT_EQ(must(store.branch_store().tip(described)), std::nullopt);
  // The branch "other" does exist, but it is no context branch, so asking for it by its exact name
  // yields nothing either.
  EXPECT_THAT(bundle_of(store, {{described}, {"--all"}, {"p-x~1"}, {"other"}}), IsEmpty());

  // Were it taken for a revision, the requester would seem to be up to date.
  EXPECT_THAT(bundle_of(store, {{"p-x", "p-x"}}), ElementsAre("p-x"));
}

TEST(Bundle, OnlyContextBranchesAreFetched) {
  const TestStore ours;
  const TestStore peer;
  const std::string tip = peer.put("a-bob", "file", "bytes");
  // The first begins like a context branch without being one, the second is an ordinary branch,
  // and the third is a tag with a context branch's name.
  for (const char* ref : {"refs/heads/a-/tmp/x", "refs/heads/main", "refs/tags/a-ann"}) {
    peer.git({"update-ref", ref, tip});
  }
  peer.git({"bundle", "create", peer.home / "bundle", "--branches", "--tags"});
  EXPECT_THAT(must(fetch_bundle(ours.branch_store(), peer.home / "bundle")),
              ElementsAre(std::pair("a-bob", tip)));
  EXPECT_EQ(ours.git({"for-each-ref", "--format=%(refname)"}), "refs/kiv-sync/a-bob");

  // Git follows such a text file to the directory it names, so it has to be turned down as a
  // bundle.
  const Path pointer = peer.home.dir.write("pointer", "gitdir: tracked/.seed.git\n");
  EXPECT_FALSE(fetch_bundle(ours.branch_store(), pointer));
}

}  // namespace
}  // namespace kiv::context
