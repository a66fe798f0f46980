/*
 * Checks how endpoints get their home, using real records and stores in a temporary home. The
 * fixture's `stamp` runs stamp_creation_fields on a bare record for "bob" and leaves the outcome
 * in `fresh`, while sync lists are read back from disk. The remaining tests cover inheritance from
 * a parent, adoption by a sole subnet, and skeletons, including what is left on disk when writing
 * one fails.
 */
#include "core/trust/home_subnet.h"

#include <sys/resource.h>

#include <csignal>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "core/home/testing/test_home.h"
#include "core/trust/testing/subnets.h"
#include "core/trust/visibility.h"

namespace kiv::trust {
namespace {

using home::InfoJson;
using os::testing::must;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hold_subnet;
using ::testing::Pair;
using Text = std::optional<std::string>;

class HomeSubnetTest : public ::testing::Test {
 protected:
  Result<bool, HomeError> stamp(const std::optional<InfoJson>& existing,
                                const CreationRequest& request = {}) {
    // Starts over on every call, so what an earlier stamp filled in cannot leak into the next.
    // Sync lists do stay on disk from call to call.
    fresh = {.id = "bob"_perch};
    return stamp_creation_fields(home, fresh, existing, request);
  }
  auto sync_lists() const { return VisibilityStore::load(home).sync_subnets; }

  home::testing::TestHome home;
  InfoJson fresh;
};

TEST_F(HomeSubnetTest, ANewEndpointsHomeIsNeverGuessed) {
  // Without any subnet this is no error: the record gets its adapter and no home.
  EXPECT_FALSE(must(stamp({}, {.adapter = "alpha"})));
  EXPECT_EQ(fresh, (InfoJson{.id = "bob"_perch, .adapter = "alpha"}));

  hold_subnet(home, "b");
  // Subnet names are matched with their case, so "B" is not the "b" held here.
  EXPECT_EQ(stamp({}, {.subnet = "B"}).error(),
            (HomeError{HomeRefusal::not_member,
                       "not a member of subnet 'B' — cannot home an endpoint there"}));
  EXPECT_TRUE(must(stamp({})));
  EXPECT_EQ(fresh.home_subnet, "b");

  hold_subnet(home, "a");
  EXPECT_EQ(stamp({}).error(),
            (HomeError{HomeRefusal::ambiguous,
                       "this node holds 2 subnets (b, a) — pass --subnet <name> (home is assigned "
                       "at creation, no guessing)"}));
  EXPECT_TRUE(must(stamp({}, {.subnet = "a"})));
  EXPECT_EQ(fresh.home_subnet, "a");
  // The list was seeded when "b" became the home. The later stamp with "a" finds a list and leaves
  // it.
  EXPECT_THAT(sync_lists(), ElementsAre(Pair("bob", ElementsAre("b"))));
}

TEST_F(HomeSubnetTest, ARebindKeepsWhatWasSettledAndIsNeverRefused) {
  hold_subnet(home, "a");
  hold_subnet(home, "b");
  const InfoJson settled{.id = "bob"_perch,
                         .rest = {.auto_suspend_after_ms = 5},
                         .resources = "docs",
                         .home_subnet = "a",
                         .adapter = "alpha:work"};
  // The request for "b" is passed over because the record already has "a".
  EXPECT_FALSE(must(stamp(settled, {.subnet = "b"})));
  EXPECT_EQ(fresh, settled);
  for (const auto& [given, kept] : {std::pair{"alpha", "alpha:work"}, {"alp", "alp"}}) {
    must(stamp(settled, {.adapter = given}));
    EXPECT_EQ(fresh.adapter, kept);
  }

  // The existing record has no home and two subnets are held. A new endpoint would be refused as
  // ambiguous here; this one just stays without a home.
  EXPECT_FALSE(must(stamp(InfoJson{})));
  EXPECT_THAT(sync_lists(), ElementsAre());
  // Naming a subnet settles it, even for a record that existed before.
  EXPECT_TRUE(must(stamp(InfoJson{}, {.subnet = "b"})));
  EXPECT_EQ(fresh.home_subnet, "b");
}

TEST_F(HomeSubnetTest, WorkersAndPsychesInheritTheirParentsHome) {
  home.make_perch("bob", {.home_subnet = "a"});
  home.make_perch("eve", {.home_subnet = ""});
  // "bob" has a home but no parent, so it inherits nothing. "gone" has no record to inherit from.
  const std::pair<PerchName, Text> cases[] = {
      {"bob-w3"_perch, "a"}, {"bob-psyche"_perch, "a"}, {"bob"_perch, {}},
      {"eve-w1"_perch, {}},  {"gone-w1"_perch, {}},
  };
  for (const auto& [id, inherited] : cases) {
    EXPECT_EQ(effective_subnet(home, id, std::nullopt), inherited) << id;
  }
  // The explicit name wins over the parent's "a". It comes back unchecked, as this node holds no
  // subnet at all.
  EXPECT_EQ(effective_subnet(home, "bob-w3"_perch, "b"), "b");
}

TEST_F(HomeSubnetTest, OnlyASoleSubnetAdoptsTheHomeless) {
  // "bob-w1" is nested under bob and must not show up among the adopted.
  for (const char* id : {"ann", "bob", "bob-w1"}) home.make_perch(id);
  // An empty home is still a set one, so eve is not adopted.
  home.make_perch("eve", {.home_subnet = ""});
  home.dir.write(home.visibility_file(), R"({"sync_subnets":{"ann":[]}})");
  hold_subnet(home, "a");
  // Loaded while "a" is the only subnet. This copy does not see "b", so both situations can be
  // tried on the same perches.
  const SubnetStore sole = SubnetStore::load(home);
  hold_subnet(home, "b");

  EXPECT_THAT(adopt_for_unset(home, SubnetStore::load(home)), ElementsAre());
  EXPECT_THAT(adopt_for_unset(home, sole), ElementsAre("ann"_perch, "bob"_perch));
  EXPECT_EQ(home.info("bob").home_subnet, "a");
  // Ann was adopted too but keeps the empty list she had.
  EXPECT_THAT(sync_lists(), ElementsAre(Pair("ann", ElementsAre()), Pair("bob", ElementsAre("a"))));
}

TEST_F(HomeSubnetTest, ASkeletonIsWrittenOnlyWhereNoRecordIs) {
  // A record that is there but cannot be parsed. It must lead to an error, not be taken for a
  // missing one and written over.
  home.dir.write("fenery/bob/info.json", "{");
  const auto refused =
      create_anchored_skeleton(home, {"bob"_perch, "alpha", "a", "/w"}, home.clock);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("fenery/bob/info.json"));
  EXPECT_EQ(home.dir.read("fenery/bob/info.json"), "{");

  must(os::remove_file(home.dir / "fenery/bob/info.json"));
  EXPECT_TRUE(must(create_anchored_skeleton(home, {"bob"_perch, "alpha", "a", "/w"}, home.clock)));
  // The second skeleton differs in adapter and home, so any trace of it would show in the
  // comparisons below.
  EXPECT_FALSE(must(create_anchored_skeleton(home, {"bob"_perch, "beta", "b"}, home.clock)));
  EXPECT_EQ(home.info("bob"), (InfoJson{.id = "bob"_perch,
                                        .started = "2023-11-14T22:13:20Z",
                                        .pid = os::own_pid(),
                                        .type = protocol::EndpointType::Kind::live_agent,
                                        .cwd = "/w",
                                        .status = home::Status::unbound,
                                        .home_subnet = "a",
                                        .adapter = "alpha"}));
  EXPECT_THAT(sync_lists(), ElementsAre(Pair("bob", ElementsAre("a"))));

  // A plain file in place of the perch directory makes creating the directory fail.
  home.dir.write("fenery/eve", "in the way");
  EXPECT_FALSE(create_anchored_skeleton(home, {"eve"_perch, "alpha", "a"}, home.clock));
}

TEST_F(HomeSubnetTest, ASkeletonThatCannotBeWrittenLeavesNoPerchBehind) {
  // Gives bob a directory with a file but no record, while ann has no directory yet. The cleanup
  // may remove hers and not his.
  home.dir.write("fenery/bob/spool.db", "");
  // The signal setting and the size limit hold for a whole process, so they are confined to a
  // child.
  os::testing::run_in_processes(1, [&](int) {
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 0 bytes directories can still be made, but no file can take any content,
    // much as on a full disk.
    const rlimit full_disk{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &full_disk);
    EXPECT_FALSE(create_anchored_skeleton(home, {"ann"_perch, "alpha"}, home.clock));
    EXPECT_FALSE(create_anchored_skeleton(home, {"bob"_perch, "alpha"}, home.clock));
  });
  EXPECT_THAT(home.dir.names("fenery"), ElementsAre("bob"));
  EXPECT_THAT(home.dir.names("fenery/bob"), Contains("spool.db"));
}

}  // namespace
}  // namespace kiv::trust
