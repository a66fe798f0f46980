#include "service/shell/attachment_observer.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/shell_records.h"
#include "core/home/spool.h"
#include "core/home/testing/test_home.h"
#include "service/shell/link_token.h"

namespace kiv::shell {
namespace {

using broker::Attachment;
using os::testing::must;

TEST(AttachmentObserver, NamesTheOneNodeWhoseSeatsChanged) {
  const Attachment none;
  const Attachment one_viewer{.viewer_nodes = {"b"}, .viewers = 1};
  const Attachment twice{.viewer_nodes = {"b", "b"}, .viewers = 2};
  const Attachment on_a{.controller_node = "a", .controlled = true};
  const Attachment on_b{.controller_node = "b", .controlled = true};
  EXPECT_EQ(changed_node(none, one_viewer), "b");
  EXPECT_EQ(changed_node(twice, one_viewer), "b");
  EXPECT_EQ(changed_node(on_a, on_b), std::nullopt);
  EXPECT_EQ(changed_node(one_viewer, one_viewer), std::nullopt);
}

TEST(AttachmentObserver, AnUnwatchedEndpointIsToldOnceAndAgainWhenSomeoneComes) {
  const home::testing::TestHome home;
  AttachmentObserver observer(home, [] { return AttachmentSnapshot{}; });
  const AttachmentSnapshot alone{{"bob", {}}};
  const AttachmentSnapshot watched{{"bob", {.viewers = 1}}};
  using Plan = std::vector<std::pair<AwayNotice, std::string>>;

  EXPECT_EQ(observer.plan_away(1'000, alone), Plan{});
  EXPECT_EQ(observer.plan_away(300'999, alone), Plan{});
  EXPECT_EQ(observer.plan_away(301'000, alone), (Plan{{AwayNotice::away, "bob"}}));
  EXPECT_EQ(observer.plan_away(900'000, alone), Plan{});
  EXPECT_EQ(observer.plan_away(900'001, watched), (Plan{{AwayNotice::back, "bob"}}));
  // A session that ends while away is forgotten, and the next one starts afresh.
  EXPECT_EQ(observer.plan_away(900'002, alone), Plan{});
  EXPECT_EQ(observer.plan_away(1'200'002, AttachmentSnapshot{}), Plan{});
  EXPECT_EQ(observer.plan_away(1'200'003, alone), Plan{});
  EXPECT_EQ(observer.plan_away(1'500'002, {{"bob", {.controlled = true}}}), Plan{});

  home.make_perch("bob");
  deliver_away_notice(home, AwayNotice::away, "bob");
  const auto rows = must(home::peek_all(home.perch("bob")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].body, ::testing::StartsWith(R"(<EVENT type="notify" from="kiv">Your KIV)"));
}

TEST(AttachmentObserver, PushesOnlyWhatChangedForLinkedShells) {
  const home::testing::TestHome home;
  home.make_perch("bob");
  const PerchName shell = must(home::spawn_record(home, "bob"_perch, "term"));
  const auto dir = home::Perch::of_shell(home, "bob"_perch, shell);
  auto info = *home::read_shell_info(dir);
  info.status = home::shell_online;
  must(home::write_shell_info(dir, info));
  AttachmentObserver observer(home, [] { return AttachmentSnapshot{}; });
  const AttachmentSnapshot viewed{{"bob", {.viewers = 1}}};

  EXPECT_EQ(observer.observe_once(viewed), 0u);  // No token yet: not linked.
  must(rotate_link_token(home, {"bob"_perch, shell}));
  EXPECT_EQ(observer.observe_once(viewed), 1u);
  EXPECT_EQ(observer.observe_once(viewed), 0u);
  EXPECT_EQ(observer.observe_once({{"bob", {.viewers = 2}}}), 1u);
  must(rotate_link_token(home, {"bob"_perch, shell}));
  EXPECT_EQ(observer.observe_once({{"bob", {.viewers = 2}}}), 1u);
}

}  // namespace
}  // namespace kiv::shell
