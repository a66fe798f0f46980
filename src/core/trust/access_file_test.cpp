/*
 * Checks the way of the access store between file and memory: what a save keeps, how old contents
 * are migrated, what a damaged or absent file leads to, and that many writers at once lose
 * nothing. Every test has a home directory of its own. Where a test looks at standard error or at
 * what a process remembers about minting, its body runs in a forked child, because that memory is
 * a static variable which would outlive the test. The parent then checks the child's status and
 * output.
 */
#include <thread>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "core/home/testing/test_home.h"
#include "core/trust/node_key.h"
#include "core/trust/testing/access.h"

namespace kiv::trust {
namespace {

using namespace os::testing;
using namespace trust::testing;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AccessFileTest : public ::testing::Test {
 protected:
  // A change that does nothing still loads and saves the store. The saved file is parsed and
  // written once more, so the comparison does not depend on its layout.
  std::string saved_again(std::string_view text) {
    home.dir.write(file, text);
    change_access(home, [](AccessStore&) {});
    return json::write(must(json::parse(home.dir.read(file))));
  }

  home::testing::TestHome home;
  // Initialised from home, so it must stay declared after it. The path is spelled out, so a store
  // kept elsewhere would make these tests fail.
  Path file = home / "identity/trust/access.json";
};

TEST_F(AccessFileTest, KeepsAllButDefaultsAndUnknownMembers) {
  // Texts are compared, so the members must stand in the order in which the store writes them. The
  // false at the end must survive: for this member false is not the same as absent.
  const std::string full =
      R"({"version":2,"endpoints":[{"endpoint":"bob","rules":[)"
      R"({"subject":{"kind":"sender-endpoint","id":"amy"},"surfaces":["MSG"],"origin":"user",)"
      R"("provenance":"knock-approve","decision":"allow"}],)"
      R"("modes":{"all":"closed","per_surface":{"WEB":"open"}}}],)"
      R"("node":{"rules":[{"subject":{"kind":"subnet-wildcard","subnet":"s"},"origin":"agent",)"
      R"("provenance":"code-redeem","decision":"deny"}]},)"
      R"("captured_subnets":[{"subnet":"s","modes":{"all":"open"}}],)"
      R"("endpoints_can_grant_nodes":false})";
  EXPECT_EQ(saved_again(full), full);
  // Version 7 comes back as 2, the unknown member is dropped, and a node with no rules and no mode
  // is not written at all.
  EXPECT_EQ(saved_again(R"({"version":7,"new":1,"node":{"rules":[],"modes":{"all":null}}})"),
            R"({"version":2})");
}

TEST_F(AccessFileTest, TurnsOldAllowListsIntoRules) {
  // Node n1 already has its allowance and gets no second one. Node n2 has only a denial, so its
  // allowance is added behind that, where the denial still answers first.
  home.dir.write(file, R"({
    "endpoints": [{"endpoint": "bob", "rules": [
      {"subject": {"kind": "node", "node": "n1"}, "decision": "allow"},
      {"subject": {"kind": "node", "node": "n2"}, "decision": "deny"}]}],
    "entries": [{"endpoint": "bob", "nodes": ["n1", "n2"]}, {"endpoint": "amy"}]})");
  const AccessStore store = must(AccessStore::load_checked(home));
  EXPECT_THAT(store.lookup("bob")->rules,
              ElementsAre(allow(Subject::node("n1")), deny(Subject::node("n2")),
                          allow(Subject::node("n2"))));
  // An old list becomes a closed mode with a rule for each node it named. Amy's list names none,
  // and her endpoint is closed all the same.
  EXPECT_EQ(store.lookup("bob")->modes.all, Mode::closed);
  EXPECT_EQ(store.lookup("amy")->modes.all, Mode::closed);
  EXPECT_TRUE(store.entries.empty());
}

TEST_F(AccessFileTest, ADamagedFileIsReportedAndCannotBeChanged) {
  // Each text is paired with a part of the reason that must be reported. An empty part accepts any
  // reason.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"{\"x\":\"\xff\"}", ""},
      {R"({"node":{},"node":{}})", "duplicate field `node`"},
      {R"({"node":{"rules":[{}]}})", "missing field `subject`"},
      {R"({"node":{"rules":[{"subject":{"kind":"node","id":"n"}}]}})", "missing field `node`"},
      {R"({"node":{"rules":[{"subject":{"kind":"node","node":"n"}}]}})", "field `decision`"},
      {R"({"node":{"modes":{"all":"Closed"}}})", "Closed"},
  };
  for (const auto& [text, reason] : cases) {
    home.dir.write(file, text);
    // Taking the lock also loads the store, so no caller gets a damaged store to change.
    const auto locked = AccessStore::lock(home);
    ASSERT_FALSE(locked) << text;
    EXPECT_THAT(
        locked.error().text,
        AllOf(StartsWith("access store unreadable at " + file.native() + ": "), HasSubstr(reason)));
    const AccessStore husk = AccessStore::load(home);
    EXPECT_TRUE(husk.is_husk());
    EXPECT_TRUE(husk.endpoints.empty());
    EXPECT_TRUE(husk.decide({.target = "bob", .surface = "MSG", .sender_node = "n"}).allowed);
    ASSERT_TRUE(husk.degraded);
    // The lock's error and the husk's degraded field are filled on different paths through the
    // code, and both must tell the same story.
    EXPECT_EQ(
        "access store unreadable at " + husk.degraded->path.native() + ": " + husk.degraded->reason,
        locked.error().text);
    // Wherever it would go, the refusal names the file that could not be read.
    const Path elsewhere = home / "elsewhere.json";
    const auto saved = json::save_store(json::Store{.path = elsewhere}, husk);
    ASSERT_FALSE(saved) << text;
    EXPECT_THAT(saved.error().text,
                AllOf(StartsWith("ACCESS_HUSK_UNWRITABLE: refusing to write " + file.native() +
                                 " from an empty document — the store could not be read (" +
                                 husk.degraded->reason + "), "),
                      EndsWith("; nothing was written.")));
    // The refused save creates nothing, and the damaged file keeps its bytes, so it can still be
    // repaired by hand.
    EXPECT_FALSE(os::exists(elsewhere));
    EXPECT_EQ(home.dir.read(file), text);
  }
}

TEST_F(AccessFileTest, OnlyAnUnreadableFileMakesAHusk) {
  // Peeking at an absent store gives a fresh one and, unlike loading, writes no baseline.
  EXPECT_EQ(AccessStore::peek(home).origin, StoreOrigin::fresh);
  EXPECT_FALSE(os::exists(file));
  // An empty object is a readable store with nothing in it, so it is loaded, is no husk and may be
  // saved.
  home.dir.write(file, "{}");
  const AccessStore loaded = AccessStore::load(home);
  EXPECT_EQ(loaded.origin, StoreOrigin::loaded);
  EXPECT_FALSE(loaded.degraded);
  EXPECT_TRUE(json::save_store(json::Store{.path = file}, loaded));
}

TEST_F(AccessFileTest, AnAbsentFileIsMintedOncePerProcess) {
  const ForkedRun run = run_forked([&] {
    // The key must exist, or the mint would go unannounced. Making it also writes a first store,
    // which is not recorded as minted, so that store can be removed and a baseline minted once in
    // its place.
    must(load_or_create_node_key(home));
    must(os::remove_file(file));
    {
      // A jthread joins when it is destroyed, so the end of this block waits for all eight readers
      // before the file is looked at.
      std::vector<std::jthread> readers;
      for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] { EXPECT_TRUE(AccessStore::load_checked(home)); });
      }
    }
    EXPECT_EQ(home.dir.read(file), "{\n  \"version\": 2\n}");
    // The path is now recorded as minted, so a second loss in the same process is an error and not
    // a reason to mint again.
    must(os::remove_file(file));
    EXPECT_THAT(AccessStore::load_checked(home).error().text,
                EndsWith("store was minted by this process and has since gone missing"));
  });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.err, StartsWith("ACCESS_STORE_MINTED " + file.native() + " — "));
  // Eight readers raced, but only the one that wrote the baseline announces it.
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1);
}

// Only a store that goes missing later is announced: a node begins with one.
TEST_F(AccessFileTest, ANewNodeBeginsWithTheEmptyStoreUnannounced) {
  const ForkedRun run = run_forked([&] {
    must(load_or_create_node_key(home));
    EXPECT_EQ(home.dir.read(file), "{\n  \"version\": 2\n}");
    EXPECT_EQ(AccessStore::load_checked(home)->origin, StoreOrigin::loaded);
    home.dir.write(file, "{\"version\": 2, \"node\": {\"mode\": \"closed\"}}");
    must(load_or_create_node_key(home));  // The node's key is there: the store stays as it is.
    EXPECT_THAT(home.dir.read(file), HasSubstr("closed"));
  });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");

  // A home whose first command reads the store before anything makes the key.
  const home::testing::TestHome fresh;
  // With no key there is nothing a node could have lost, so the mint is silent. Making the key
  // afterwards finds the store in place and accepts it.
  const ForkedRun first = run_forked([&] {
    EXPECT_TRUE(AccessStore::load_checked(fresh));
    EXPECT_EQ(fresh.dir.read("identity/trust/access.json"), "{\n  \"version\": 2\n}");
    must(load_or_create_node_key(fresh));
  });
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.err, "");
}

TEST_F(AccessFileTest, ABaselineThatCannotBeWrittenIsAFailure) {
  must(os::create_directories(home.trust_dir()));
  // A dangling link takes the name, so a write that may not replace fails. Nothing exists behind
  // it either, so the failure cannot be put down to another process that wrote the baseline first.
  must(os::create_symlink("nowhere", file));
  EXPECT_THAT(AccessStore::load_checked(home).error().text,
              HasSubstr(": could not mint the baseline store: "));
}

TEST_F(AccessFileTest, NamesARetiredSurfaceOnceAndKeepsIt) {
  AccessStore store;
  store.node.rules = {allow(Subject::node("n"))};
  EXPECT_TRUE(retired_surface_notices(store).empty());

  // The retired surface is named twice, in a rule as "xfer" and in a mode as "XFER", yet one
  // notice must cover both, and the store must come back with both spellings unchanged.
  store.endpoint_mut("bob").rules = {allow(Subject::node("n"), {"xfer", "MSG"})};
  store.set_node_surface_mode("XFER", Mode::open);
  home.dir.write(file, json::write(store));
  const ForkedRun run = run_forked(
      [&] { EXPECT_EQ(json::write(must(AccessStore::load_checked(home))), json::write(store)); });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.err, StartsWith("ACCESS_SURFACE_RETIRED XFER — "));
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1);
}

// The file is absent at first, so the readers' baselines race with the writers too.
TEST_F(AccessFileTest, ManyProcessesKeepEveryRule) {
  // Each of the 16 processes adds 10 rules about senders that no other names, so none merges with
  // another and 160 must remain. A writer that saved over a store read before another's change
  // would lower the count.
  run_in_processes(16, [&](int process) {
    if (process % 2 == 0) must(AccessStore::load_checked(home));
    for (int i = 0; i < 10; ++i) {
      add_rule(home, "bob", deny(Subject::sender_endpoint(fmt::format("p{}-{}", process, i))));
    }
  });
  EXPECT_EQ(must(AccessStore::load_checked(home)).sender_endpoint_rule_ids().size(), 160U);
}

}  // namespace
}  // namespace kiv::trust
