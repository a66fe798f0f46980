#include "service/notify/notifier.h"

#include "base/os/file.h"
#include "base/os/testing/wait_until.h"
#include "core/adapter/testing/install.h"
#include "core/home/perch.h"
#include "core/home/shell_records.h"
#include "core/mail/testing/spooled.h"
#include "core/peer/snapshots.h"
#include "core/peer/testing/rows.h"
#include "core/trust/node_key.h"
#include "core/trust/testing/access.h"
#include "core/trust/testing/subnets.h"
#include "service/notify/commands.h"
#include "service/notify/knock_notice.h"
#include "service/notify/update_notices.h"

namespace kiv::notify {
namespace {

using namespace std::chrono_literals;
using mail::Notice;
using mail::NotifScope;
using mail::testing::spooled;
using os::testing::must;
using protocol::testing::node_id;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using Fired = FirstFireOutcome::Kind;
using Met = ResurfaceOutcome::Kind;

class Notify : public testing::Test {
 protected:
  Notify() { trust::testing::hold_subnet(home, "lab"); }

  Notifier open() { return must(Notifier::open(home, home.clock)); }

  Produced produce(Notice notice = {.subnet = "lab"}) {
    return must(open().produce_and_first_fire(own_node, std::move(notice)));
  }

  mail::NotifRow stored(const Produced& produced) {
    return must(open().store().get(produced.row.notif_id)).value();
  }

  std::vector<Met> boundary(const PerchName& id) {
    std::vector<Met> kinds;
    for (const auto& outcome : must(open().resurface_at_boundary(id))) {
      kinds.push_back(outcome.kind);
    }
    return kinds;
  }

  void hide(const std::string& id) {
    must(trust::VisibilityStore::update(
        home, [&](trust::VisibilityStore& store) { store.default_hide[id] = true; }));
  }

  home::testing::TestHome home;
  NodeId own_node = trust::own_node_hex(home).value();
};

TEST_F(Notify, PresenceIsTheLatestVisibleLiveEndpoint) {
  home.make_perch("ann", {.last_active_ms = 50});
  home.make_perch("bob", {.last_active_ms = 50});
  home.make_perch("dead", {.status = home::Status::offline, .last_active_ms = 90});
  home.make_perch("shy", {.last_active_ms = 90});
  hide("shy");
  const auto policy = NotifSurfacePolicy::load(home);
  const PresenceTarget ann{"ann"_perch, std::nullopt, 50};
  EXPECT_EQ(most_recently_active_on_node(home, policy, "lab"), ann);
  EXPECT_EQ(most_recently_active_on_node(home, policy, "not-held"), std::nullopt);
  EXPECT_EQ(most_recently_active_where(home)->endpoint_id, "shy"_perch);

  const NodeId far = node_id('b');
  const auto active = peer::Status::active;
  const struct {
    PerchName id;
    peer::Instance row;
    bool wins;
  } cases[] = {
      {"cat"_perch, {.node = far, .status = peer::Status::dormant, .last_active_ms = 51}, true},
      {"cat"_perch, {.node = far, .status = active, .last_active_ms = 50}, false},
      {"cat"_perch, {.node = far, .status = active}, false},
      {"cat"_perch, {.node = far, .status = peer::Status::offline, .last_active_ms = 51}, false},
      {"cat"_perch, {.node = own_node, .status = active, .last_active_ms = 51}, false},
      {"shy"_perch, {.node = far, .status = active, .last_active_ms = 51}, false},
  };
  for (const auto& [id, row, wins] : cases) {
    peer::Registries snapshots;
    snapshots["lab"_subnet].merge_instance(id, row);
    EXPECT_EQ(most_recently_active_in_subnet(home, snapshots, policy, "lab"),
              (wins ? PresenceTarget{id, far, 51} : ann));
    EXPECT_EQ(addressed_target(home, snapshots, policy, "lab", "bob")->endpoint_id, "bob"_perch);
  }
}

TEST_F(Notify, FirstFireSpoolsAQuietEvent) {
  const home::Perch bob = home.make_perch("bob");
  const auto produced = produce({.subnet = "lab", .from_id = "ann", .body = "a\nb"});
  EXPECT_EQ(produced.outcome.delivery, Delivery::spooled);
  EXPECT_THAT(spooled(bob), ElementsAre(R"(<EVENT type="notify" from="ann" notif_id=")" +
                                        own_node.str() + R"(:1" subnet="lab">a<br>b</EVENT>)"));
  EXPECT_THAT(stored(produced).seen, ElementsAre("bob"));
  EXPECT_EQ(stored(produced).last_surfaced_ms, home.clock.now_ms());
}

TEST_F(Notify, OnlyASubnetsNoticeIsRouted) {
  peer::SubnetRegistry registry;
  registry.merge_instance(
      "cat"_perch, {.node = node_id('b'), .status = peer::Status::active, .last_active_ms = 1});
  must(peer::save_registry_snapshot(home, "lab"_subnet, registry));

  const std::pair<Notice, Fired> cases[] = {
      {{.subnet = "lab"}, Fired::routed},
      {{.subnet = "lab", .to_id = "cat"}, Fired::routed},
      {{.subnet = "lab", .to_id = "bob"}, Fired::no_target},
      {{.subnet = "lab", .scope = NotifScope::node}, Fired::no_target},
      {{.subnet = "lab", .to_id = "cat", .scope = NotifScope::node}, Fired::no_target},
      {{.subnet = "lab", .expires_ms = home.clock.now_ms()}, Fired::expired},
  };
  for (const auto& [notice, kind] : cases) {
    const auto produced = produce(notice);
    EXPECT_EQ(produced.outcome.kind, kind) << produced.row.notif_id;
    EXPECT_EQ(stored(produced).dismissed, kind == Fired::expired);
    EXPECT_THAT(stored(produced).seen, IsEmpty());
  }
}

TEST_F(Notify, ARefusalCountsAsSeenButABrokenSpoolDoesNot) {
  const home::Perch bob = home.make_perch("bob");
  home.dir.write(bob.spool_db() / "in the way", "");
  EXPECT_FALSE(open().produce_and_first_fire(own_node, {.subnet = "lab"}));
  must(os::remove_tree(bob.spool_db()));
  EXPECT_THAT(boundary("bob"_perch), ElementsAre(Met::surfaced));

  trust::testing::add_rule(home, "bob", trust::testing::deny(trust::Subject::node(own_node)));
  const auto produced = produce();
  EXPECT_EQ(produced.outcome.delivery, Delivery::refused);
  EXPECT_THAT(stored(produced).seen, ElementsAre("bob"));
  EXPECT_THAT(spooled(bob), SizeIs(1));
}

TEST_F(Notify, BoundariesShowANoticeOnceToEachAnHourApart) {
  produce();
  produce({.subnet = "lab", .to_id = "ann", .expires_ms = home.clock.now_ms() + resurface_gap_ms});
  const home::Perch bob = home.make_perch("bob");
  home.make_perch("ann");
  hide("shy");

  EXPECT_THAT(boundary("shy"_perch), ElementsAre(Met::hidden, Met::hidden));
  EXPECT_THAT(boundary("bob"_perch), ElementsAre(Met::surfaced, Met::not_addressed));
  home.clock.advance(1h - 1ms);
  EXPECT_THAT(boundary("ann"_perch), ElementsAre(Met::too_soon, Met::surfaced));
  home.clock.advance(1ms);
  EXPECT_THAT(boundary("ann"_perch), ElementsAre(Met::surfaced));
  EXPECT_THAT(boundary("bob"_perch), ElementsAre(Met::already_seen));
  EXPECT_THAT(spooled(bob), SizeIs(1));
}

TEST_F(Notify, EachShellAdapterInUseRunsItsCommandOnce) {
  const Path toast = home.dir.write_script("toast", R"(echo "$1" >"$0.new"; mv "$0.new" "$0.out")");
  const std::string shell = fmt::format(
      "kind = 'shell'\n[shell]\nspawn = 'true'\n[session.notif]\ncommand = '{} {{notif_body}}'",
      toast.string());
  adapter::testing::install(home, "lamp", shell);
  adapter::testing::install(home, "unused", shell);
  home.make_perch("bob");
  for (const char* option : {"lamp:dim", "lamp:bright", "gone"}) {
    must(home::spawn_record(home, "bob"_perch, option));
  }

  const auto produced = produce({.subnet = "lab", .body = "it's $(done)"});
  ASSERT_TRUE(os::testing::wait_until([&] { return os::exists(home / "toast.out"); }));
  EXPECT_EQ(home.dir.read("toast.out"), "it's $(done)\n");
  home.dir.write_script("toast", "");
  EXPECT_EQ(render_via_shell_notif_templates(home, "bob"_perch, produced.row), 1);
}

TEST_F(Notify, AnUpdateNoticeReplacesTheOlderOneOfItsKind) {
  const auto older = produce(consent_notice("lab", "v1", "https://example.org"));
  const auto rollback = produce(rollback_notice("lab", 3, 2));
  const auto newer = produce(consent_notice("lab", "v2"));
  EXPECT_TRUE(stored(older).dismissed);
  EXPECT_FALSE(stored(rollback).dismissed);
  EXPECT_THAT(older.row.body, testing::HasSubstr("viewed at: https://example.org\nRun"));
  EXPECT_EQ(newer.row.body,
            "An kiv-core update v2 is available.\nRun kiv update apply to install.");
}

TEST_F(Notify, AKnockNoticeGoesInASubnetSharedWithTheOtherNode) {
  trust::testing::hold_subnet(home, "work");
  peer::SubnetRegistry registry;
  registry.merge_instance("cat"_perch, peer::testing::row('b'));
  must(peer::save_registry_snapshot(home, "work"_subnet, registry));
  const home::Perch bob = home.make_perch("bob");
  home.make_perch("ann", {.last_active_ms = 9});

  must(notify_knock_party(home, {.party = "bob", .other_node = node_id('b').str()}));
  must(notify_knock_party(home, {.party = "bob", .other_node = node_id('c').str()}));
  EXPECT_THAT(spooled(bob), ElementsAre(testing::HasSubstr(R"(subnet="work")"),
                                        testing::HasSubstr(R"(subnet="lab")")));
  hide("bob");
  EXPECT_EQ(notify_knock_party(home, {.party = "bob"}).error().text,
            "no member subnet surfaces bob");
}

}  // namespace
}  // namespace kiv::notify
