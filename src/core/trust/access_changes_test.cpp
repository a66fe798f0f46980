/*
 * Runs the access changes against a store file in a test home and compares what they return with
 * what the file then holds. Calls that should write nothing are checked by the file's text staying
 * the same.
 */
#include "core/trust/access_changes.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "core/home/testing/test_home.h"
#include "core/trust/testing/access.h"

namespace kiv::trust {
namespace {

using namespace os::testing;
using namespace trust::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Subject n1 = Subject::node("n1");
// Rules for a node subject need this authority and are refused without it below, while the rule
// for a sender endpoint is accepted with the default one.
constexpr MutationAuthority confirmed{.admit_node = true};

class AccessChangesTest : public ::testing::Test {
 protected:
  // As the file has it.
  std::string stored() const { return json::write(must(AccessStore::load_checked(home))); }

  home::testing::TestHome home;
  Path file = home / "identity/trust/access.json";
};

TEST_F(AccessChangesTest, AMachineAdmittedClosesTheEndpointUntilItIsRevokedAndOpened) {
  const AccessStore admitted = *must(admit_machine(home, {allow(n1), "bob"}, confirmed));
  EXPECT_EQ(json::write(admitted), stored());
  EXPECT_THAT(admitted.lookup("bob")->rules, ElementsAre(allow(n1)));
  EXPECT_EQ(admitted.lookup("bob")->modes.all, Mode::closed);
  const std::string written = must(os::read_file(file));
  // Now that the endpoint is closed, only the engine room may ask again.
  EXPECT_EQ(must(admit_machine(home, {allow(n1), "bob"}, {true, true})), std::nullopt);
  EXPECT_EQ(must(os::read_file(file)), written);

  const auto revoked = must(revoke_machine(home, "bob", "n1"));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(json::write(*revoked), stored());
  // Revoking removes the rule but leaves the closed mode, so the endpoint is now locked to
  // everyone until it is opened.
  EXPECT_THAT(revoked->lookup("bob")->rules, IsEmpty());
  EXPECT_TRUE(revoked->is_locked("bob"));
  EXPECT_EQ(must(revoke_machine(home, "bob", "n1")), std::nullopt);

  EXPECT_EQ(must(open_endpoint(home, "bob")), true);
  // Opening removes the whole entry and not just its contents, which is why a second call finds
  // nothing to do.
  EXPECT_EQ(must(AccessStore::load_checked(home)).lookup("bob"), nullptr);
  EXPECT_EQ(must(open_endpoint(home, "bob")), false);
}

TEST_F(AccessChangesTest, ARuleChangeGivesTheRulesOnBothSidesOfIt) {
  const AccessRule rule = allow(Subject::sender_endpoint("amy"), {"MSG"});
  const RuleChange added = must(change_rule(home, {rule, "bob"}, {}));
  EXPECT_EQ(added.effect, MutationEffect::added);
  // Shows that `before` was copied ahead of the change and does not follow it.
  EXPECT_EQ(added.before.lookup("bob"), nullptr);
  EXPECT_EQ(json::write(added.after), stored());

  const std::string written = must(os::read_file(file));
  const RuleChange again = must(change_rule(home, {rule, "bob"}, {}));
  EXPECT_EQ(again.effect, MutationEffect::unchanged);
  EXPECT_EQ(json::write(again.before), json::write(again.after));
  EXPECT_EQ(must(os::read_file(file)), written);
}

TEST_F(AccessChangesTest, WhatIsRefusedOrCannotBeReadWritesNothing) {
  // An unexpected success gives nullopt, so the comparison fails as well and no missing error is
  // read.
  const auto fault_of = [](const auto& result) {
    EXPECT_FALSE(result);
    return result ? std::nullopt : std::optional(result.error().kind);
  };
  // A file with only a version is readable, so the refusals that follow come from the lacking
  // authority and not from the file.
  home.dir.write(file, R"({"version": 2})");
  EXPECT_EQ(fault_of(change_rule(home, {allow(n1), "bob"}, {})), AccessFault::refused);
  EXPECT_EQ(fault_of(admit_machine(home, {allow(n1), "bob"}, {})), AccessFault::refused);
  EXPECT_EQ(must(os::read_file(file)), R"({"version": 2})");

  home.dir.write(file, "{damaged");
  using enum AccessFault;
  // The authority is sufficient this time, which leaves the damaged file as the only cause.
  EXPECT_EQ(fault_of(change_rule(home, {allow(n1), "bob"}, confirmed)), unreadable);
  EXPECT_EQ(fault_of(admit_machine(home, {allow(n1), "bob"}, confirmed)), unreadable);
  EXPECT_EQ(fault_of(revoke_machine(home, "bob", "n1")), unreadable);
  EXPECT_EQ(fault_of(open_endpoint(home, "bob")), unreadable);
  // A damaged file is left as it was and not replaced by a fresh store.
  EXPECT_EQ(must(os::read_file(file)), "{damaged");
}

}  // namespace
}  // namespace kiv::trust
