/*
 * Approves one mutual knock between two endpoints of the same node, once successfully and then
 * with a series of requests that must be refused. The first test checks both stores afterwards:
 * the rule for the knocker, the way back, and the pre-authorisation used up. The second checks
 * that each refusal leaves the knock pending and its way back armed.
 */
#include "core/trust/knock_approval.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/trust/knock_changes.h"
#include "core/trust/knock_store.h"
#include "core/trust/surface.h"

namespace kiv::trust {
namespace {

using namespace os::testing;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class KnockApprovalTest : public ::testing::Test {
 protected:
  // Amy, on this node, knocks on bob for MSG and arms her own side.
  KnockApprovalTest() {
    // The empty answerer node files the knock itself instead of a routed copy, so it can be
    // approved in this same home.
    must(file_sent_knock(home,
                         Knock::stamped({.id = "k1",
                                         .knocker = "amy",
                                         .knocker_node = "n1",
                                         .target = "bob",
                                         .surfaces = {std::string(surface::msg)},
                                         .mutual = true},
                                        now),
                         ""));
  }

  // Reloads the store from disk into `held` and returns a reference into it, which the next call
  // replaces. Checks on `held` itself have to follow a call to this.
  const Knock& stored() {
    held = KnockStore::load(home);
    return held.knocks.at(0);
  }

  home::testing::TestHome home;
  std::uint64_t now = 1'000;
  KnockStore held;
};

TEST_F(KnockApprovalTest, GrantsWhatWasAskedAndOpensTheWayBackThatTheKnockerArmed) {
  // No surfaces are given, so the grant is what the knock asked for, MSG.
  const Approved approved = must(approve_knock(home, {.id = "k1", .now_ms = now}));
  EXPECT_THAT(approved.outcome.granted, ElementsAre("MSG"));
  EXPECT_THAT(approved.outcome.pending, IsEmpty());
  EXPECT_TRUE(approved.two_way);
  EXPECT_EQ(stored().state, KnockState::approved);
  EXPECT_EQ(held.armed_mutual(PreAuthKey::knock, "k1"), nullptr);
  const AccessStore access = AccessStore::load(home);
  ASSERT_NE(access.lookup("bob"), nullptr);
  // The rule names amy's endpoint and not her machine, so the approval needed neither the engine
  // room nor admit_node.
  EXPECT_THAT(access.lookup("bob")->rules,
              ElementsAre(Field(&AccessRule::subject, Subject::sender_endpoint("amy"))));
  ASSERT_NE(access.lookup("amy"), nullptr);
  // This is the way back, which lets bob in to amy.
  EXPECT_THAT(access.lookup("amy")->rules, SizeIs(1));
}

TEST_F(KnockApprovalTest, StopsBeforeWritingAnythingItCannotStandBehind) {
  const Path access = home / "identity/trust/access.json";
  struct Case {
    KnockApproval approval;
    std::string_view damaged;  // The store that is damaged first, if any.
    ApprovalFault fault;
    std::string text;
  };
  // The order matters: the cases share one home and the damaged access store stays damaged, so
  // that case comes last. The second case asks at 86'401'000, the very moment of expiry, when the
  // knock can no longer be answered. Surfaces{} differs from giving none: it asks to grant every
  // surface, more than the MSG requested, and so is refused with "ALL".
  const Case cases[] = {
      {{.id = "k9", .now_ms = now}, "", ApprovalFault::not_answerable, ""},
      {{.id = "k1", .now_ms = now + knock_ttl_ms}, "", ApprovalFault::not_answerable, ""},
      {{.id = "k1", .surfaces = Surfaces{"MSG", "WEB"}, .now_ms = now},
       "",
       ApprovalFault::not_requested,
       "WEB"},
      {{.id = "k1", .surfaces = Surfaces{}, .now_ms = now},
       "",
       ApprovalFault::not_requested,
       "ALL"},
      {{.id = "k1", .now_ms = now},
       "identity/trust/access.json",
       ApprovalFault::access_unreadable,
       ""},
  };
  for (const Case& c : cases) {
    if (!c.damaged.empty()) home.dir.write(c.damaged, "{damaged");
    const auto refused = approve_knock(home, c.approval);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.fault);
    // An empty text leaves the message unchecked, as for the damaged store, whose error words come
    // from the store.
    if (!c.text.empty()) {
      EXPECT_EQ(refused.error().text, c.text);
    }
    EXPECT_EQ(stored().state, KnockState::pending);
    EXPECT_NE(held.armed_mutual(PreAuthKey::knock, "k1"), nullptr);
  }
  // The unreadable file was not overwritten with a fresh store.
  EXPECT_EQ(home.dir.read(access), "{damaged");

  // Both stores are damaged now, and the fault names the knock store because it is opened first.
  home.dir.write("identity/trust/knocks.json", "{damaged");
  EXPECT_EQ(approve_knock(home, {.id = "k1", .now_ms = now}).error().kind,
            ApprovalFault::knocks_unreadable);
}

}  // namespace
}  // namespace kiv::trust
