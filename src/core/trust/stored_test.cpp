/*
 * Tests what the stores of the state home do with their files: the JSON they write back, the
 * damage they refuse, what load gives in its place, and how processes that share a file get on.
 * The fixture's two helpers cover the first points for many stores at once; the later tests run
 * child processes, because some of the state lasts as long as a process.
 */
#include "core/trust/stored.h"

#include <algorithm>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "core/home/testing/test_home.h"
#include "core/trust/attachment.h"
#include "core/trust/enrollments.h"
#include "core/trust/peer_addrs.h"
#include "core/trust/roster.h"
#include "core/trust/rotation.h"
#include "core/trust/seals.h"
#include "core/trust/testing/subnets.h"
#include "core/trust/visibility.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using ::testing::StartsWith;

class StoredTest : public ::testing::Test {
 protected:
  // What the store writes after it has read the text from its file.
  template <class Store>
  std::string rewritten(std::string_view name, std::string_view text) const {
    // Uses load_checked, not load, so that a text the store refuses fails the test instead of
    // reading as empty.
    home.dir.write(home.identity_dir() / name, text);
    return json::write(must(Store::load_checked(home)));
  }

  // Checks both ways in: load gives an empty store, and update fails without calling the change.
  // The file has to keep its bytes through both. For a store that keeps what it read, this holds
  // only while load has not read that path whole before in this process.
  template <class Store>
  void expect_kept(std::string_view damaged, std::string_view context = "") const {
    const Path path = home.dir.write(Store::file(home).path, damaged);
    EXPECT_EQ(json::write(Store::load(home)), json::write(Store{}));
    const Result<> changed = Store::update(home, [](Store&) { ADD_FAILURE(); });
    ASSERT_FALSE(changed) << path;
    EXPECT_THAT(changed.error().text, StartsWith(fmt::format("{}{} is unreadable", context, path)));
    EXPECT_EQ(home.dir.read(path), damaged);
  }

  home::testing::TestHome home;
};

TEST_F(StoredTest, FilesKeepTheirForms) {
  constexpr std::string_view subnets =
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":2,"prev_seed_hex":"p",)"
      R"("admin_seed_hex":"q","mode":"open","declared_seen":{"mode":"closed","seen_ms":5},)"
      R"("user":"u","created":"9","hide_new_endpoints":true}]})";
  EXPECT_EQ(rewritten<SubnetStore>("subnet.json", subnets), subnets);
  // Members come back in the shape's order, a null mode is left out, and hide_new_endpoints is
  // written with its default.
  EXPECT_EQ(rewritten<SubnetStore>(
                "subnet.json",
                R"({"subnets":[{"created":"9","epoch":1,"seed_hex":"","name":"a","mode":null}]})"),
            R"({"subnets":[{"name":"a","seed_hex":"","epoch":1,"created":"9",)"
            R"("hide_new_endpoints":false}]})");

  EXPECT_EQ(rewritten<RotationPending>("rotation-pending.json",
                                       R"({"subnets":{"a":{"deadline_ms":1,"revokees":["n"]}}})"),
            R"({"subnets":{"a":{"deadline_ms":1,"revokees":["n"],"pending_admin_hex":null}}})");

  constexpr std::string_view roster =
      R"({"members":[{"pubkey_hex":"k","subnet":"a","label":"","machine_id":"",)"
      R"("address":{"z":1,"id":"k"},"last_seen":"7","lease_epoch":3}],)"
      R"("tombstones":[{"pubkey_hex":"k","subnet":"b","stamp":"8"}]})";
  EXPECT_EQ(rewritten<RosterStore>("roster.json", roster), roster);
  EXPECT_EQ(rewritten<RosterStore>("roster.json", "{}"), R"({"members":[],"tombstones":[]})");

  EXPECT_EQ(rewritten<PeerAddrStore>("peer-addrs.json", "{}"), R"({"addrs":{}})");
  // A null address stays and a repeated suspect is kept once. Without suspects the member is not
  // written at all, as the check before this shows.
  EXPECT_EQ(
      rewritten<PeerAddrStore>("peer-addrs.json", R"({"addrs":{"k":null},"suspect":["k","k"]})"),
      R"({"addrs":{"k":null},"suspect":["k"]})");
  // The order given is kept here, unlike that of the detached list below, which is sorted.
  EXPECT_EQ(rewritten<VisibilityStore>("visibility.json", R"({"sync_subnets":{"e":["b","a"]}})"),
            R"({"default_hide":{},"overrides":{},"sync_subnets":{"e":["b","a"]}})");
  EXPECT_EQ(rewritten<AttachmentStore>("attachment.json", R"({"detached":["b","a"]})"),
            R"({"detached":["a","b"]})");

  constexpr std::string_view seals =
      R"({"records":[{"token":"t","content_hash":"h","minter":"m","minted_at":1,)"
      R"("ceremony_kind":"fido2","signature_hex":"s"},)"
      R"({"token":"u","content_hash":"h","minter":"m","minted_at":2,"ceremony_kind":"totp"}]})";
  // The second record has no signature, and gets no member for it.
  EXPECT_EQ(rewritten<SealStore>("trust/seals.json", seals), seals);
  constexpr std::string_view enrollments =
      R"({"records":[{"pubkey_hex":"k","node":"n","subnet":"a","enrolled_at":1,)"
      R"("backend_kind":"b"}]})";
  EXPECT_EQ(rewritten<EnrollStore>("trust/enrollments.json", enrollments), enrollments);
}

TEST_F(StoredTest, WhatCannotBeLearntAgainIsNeverWrittenOver) {
  // This text lacks "created", and the next has a name with a path in it. Both are valid JSON, and
  // still the whole file is refused.
  expect_kept<SubnetStore>(R"({"subnets":[{"name":"a","seed_hex":"","epoch":1}]})",
                           "subnet store io: ");
  expect_kept<SubnetStore>(
      R"({"subnets":[{"name":"../roster","seed_hex":"","epoch":1,"created":"0"}]})",
      "subnet store io: ");
  expect_kept<RotationPending>(R"({"subnets":{"a":{"deadline_ms":1}}})");
  expect_kept<RosterStore>("", "roster store io: ");
  expect_kept<VisibilityStore>(R"({"default_hide":{"e":"yes"}})");
  expect_kept<SealStore>(R"({"records":[{"token":"t"}]})");
  expect_kept<EnrollStore>(R"({"records":null})");
}

TEST_F(StoredTest, ADamagedFileIsNamedOnceByWhoeverReadsIt) {
  const Path path = home.dir.write(SubnetStore::file(home).path, R"({"subnets":[],})");
  // A child process has its standard error caught apart. The second load in it must be silent, as
  // the damage was reported by the first.
  const os::testing::ForkedRun run = os::testing::run_forked([&] {
    EXPECT_TRUE(SubnetStore::load(home).subnets.empty());
    EXPECT_TRUE(SubnetStore::load(home).subnets.empty());
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, StartsWith(fmt::format("STORE_UNREADABLE: subnet store io: {} ", path)));
  // Searches on from just past the first place where the path stands. The error names the file
  // itself, so the report must not put the path before it again.
  EXPECT_EQ(run.err.find(path.string(), run.err.find(path.string()) + 1), std::string::npos)
      << "names the file once";
  EXPECT_EQ(std::ranges::count(run.err, '\n'), 1);
  EXPECT_EQ(home.dir.read(path), R"({"subnets":[],})");

  // What a process read whole before, it keeps, as a daemon keeps serving its subnets.
  must(os::remove_file(path));
  testing::hold_subnet(home, "a");
  // The first load must come before the damage and in the same process: it fills the memory that
  // the second one answers from.
  const os::testing::ForkedRun daemon = os::testing::run_forked([&] {
    EXPECT_EQ(SubnetStore::load(home).names(), std::vector<std::string>{"a"});
    home.dir.write(path, R"({"subnets":[],})");
    EXPECT_EQ(SubnetStore::load(home).names(), std::vector<std::string>{"a"});
  });
  EXPECT_EQ(daemon.status, 0);
  EXPECT_THAT(daemon.err, ::testing::HasSubstr("what this process read from it before is kept"));
}

TEST_F(StoredTest, WhatCanBeLearntAgainIsReplaced) {
  home.dir.write(PeerAddrStore::file(home).path, "{");
  // Succeeds over a file that holds half an object, where the stores given to expect_kept refuse.
  must(PeerAddrStore::record(home, "k", json::Object{{"id", "k"}}));
  EXPECT_TRUE(must(PeerAddrStore::load_checked(home)).valid_route("k"));

  const Path attachment = home.dir.write(AttachmentStore::file(home).path, "{");
  must(AttachmentStore::reset_to(home, {}));
  EXPECT_EQ(home.dir.read(attachment), "{\n  \"detached\": []\n}");
}

TEST_F(StoredTest, SeedsAreForTheOwnerAlone) {
  testing::hold_subnet(home, "a");
  must(RotationPending::update(home, [](auto& pending) { pending.coalesce("a"_subnet, {}, 1); }));
  for (const Path& file : {home.subnet_file(), home.rotation_pending_file()}) {
    // Exactly 0600, so neither the group nor others get any access.
    EXPECT_EQ(must(os::file_info(file)).mode, 0600U) << file;
  }
}

TEST_F(StoredTest, ProcessesThatChangeAStoreAtOnceLoseNothing) {
  // Each process adds a subnet of its own. Were two to read the file before either wrote it, one
  // addition would be lost and fewer than 12 would remain.
  os::testing::run_in_processes(12, [&](int i) { testing::hold_subnet(home, std::to_string(i)); });
  EXPECT_EQ(SubnetStore::load(home).subnets.size(), 12U);
}

}  // namespace
}  // namespace kiv::trust
