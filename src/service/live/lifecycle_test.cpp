#include "service/live/lifecycle.h"

#include <gmock/gmock.h>

#include "base/os/birth_time.h"
#include "base/os/file.h"
#include "base/os/testing/scoped_env.h"
#include "core/adapter/profiles.h"
#include "core/adapter/testing/install.h"
#include "core/context/layout.h"
#include "core/home/commune_intent.h"
#include "core/home/info_updates.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/psyche_custody.h"
#include "core/mail/history.h"
#include "core/mail/testing/spooled.h"
#include "service/live/echo_gate.h"
#include "service/live/history.h"
#include "service/live/intents.h"

namespace kiv::live {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr std::string_view roles = R"(
[session]
commune_dir = "drops"
psyche_init = { command = "unused" }
psyche_resume = { command = "turn {session_id} {parent_session_id} {psyche_context_file}", invocation_budget_secs = 30 }
echo_commune = { command = "sum {session_id}" }
[history]
strategy = "native"
[profiles.other]
session.echo_commune.command = "sum profile"
[profiles.hasty]
session.psyche_resume.invocation_budget_secs = 1
)";

struct Psyche : ::testing::Test {
  Psyche() {
    script("turn", "echo done");
    script("sum", "echo \"summary of $1\"; cat");
    adapter::testing::install(home, "demo", roles);
  }

  void script(std::string_view name, std::string_view commands) {
    home.dir.write_script(Path("sources/demo") / name, commands);
  }
  BrainLifecycle make(std::string option = "demo") {
    const auto found = must(adapter::resolve_option(home, option));
    return BrainLifecycle::make(home, {"bob"_id, found.manifest, found.record.source_dir, option},
                                home.clock)
        .value();
  }
  PsycheOutcome echo_now(BrainLifecycle& psyche) {
    must(os::write_file(perch.edge_echo_file(), ""));
    return psyche.pulse_tick().outcome.value();
  }
  std::string live_context() {
    return must(os::read_file(context::live_context_file(home.tracked_dir(), "bob"_id)));
  }

  home::testing::TestHome home;
  const home::Perch perch = home.make_perch(
      "bob", {.session_id = "s1", .cwd = home.root().native(), .status = home::Status::online});
};

TEST_F(Psyche, AQuietTickOnlyKeepsTheRestState) {
  BrainLifecycle psyche = make();
  home::record_boundary_echo(perch, "s0");
  const TickReport report = psyche.pulse_tick();
  EXPECT_FALSE(report.outcome || report.ingest || report.next_tick_ms);
  EXPECT_EQ(home.info("bob").last_active_ms, home.clock.now_ms());

  must(home::mutate_info(perch, [](auto& info) { info.rest.auto_suspend_after_ms = 60'000; }));
  must(home::set_rest_state(perch, home::RestState::dormant, home.clock.now_ms()));
  home.clock.advance(60s);
  psyche.pulse_tick();
  EXPECT_EQ(home.info("bob").rest.state, home::RestState::suspended);
}

TEST_F(Psyche, TurnsAreEchoedTogetherAfterTheWindow) {
  BrainLifecycle psyche = make();
  const Path marker = perch.turn_echo_file();
  must(os::write_file(marker, ""));
  home.clock.set_ms(os::birth_time_ms(marker).value_or(must(os::file_info(marker)).modified_ms()));

  home.clock.advance(600s);
  EXPECT_EQ(psyche.pulse_tick().next_tick_ms, 300'000);
  home.clock.advance(300s);
  EXPECT_TRUE(psyche.pulse_tick().outcome);
  EXPECT_FALSE(psyche.pulse_tick().outcome);

  must(os::write_file(marker, ""));
  home.clock.set_ms(1);
  EXPECT_EQ(take_turn_echo_gate(home::Perch(home, "bob"_id), home.clock).verdict,
            TurnEchoGate::Verdict::fire);
}

TEST_F(Psyche, OnlyANewPsycheIsGivenTheContext) {
  script("turn", R"sh(echo "$1 $2 [$(cat "$3")] $(cat)"; exit ${STATUS:-1})sh");
  BrainLifecycle psyche = make();
  const auto turn = [&] { return echo_now(psyche).error().text; };
  const auto session = [&] { return home::read_psyche_sid(home.perch("bob-psyche")); };

  const std::string first = turn();
  EXPECT_THAT(first, EndsWith(session().value() + " s1 [<fresh-psyche/>] <pulse/>"));
  EXPECT_THAT(turn(), EndsWith(session().value() + " s1 [] <pulse/>"));

  must(home::mutate_info(perch, [](auto& info) { info.read_env["STATUS"] = "95"; }));
  turn();
  EXPECT_EQ(session(), std::nullopt);
  EXPECT_THAT(turn(), HasSubstr("summary of s1 </live-context>]"));
}

TEST_F(Psyche, SaysHowItsWorkFailed) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"turn", "echo", "turn: psyche turn produced no stdout (null-stdout shape)"},
      {"turn", "echo why >&2; exit 2",
       "turn: psyche turn exited Some(2): why — inner stdout tail: <EMPTY>"},
      {"turn", "printf '%0600d\\nend' 0; kill $$",
       "turn: psyche turn exited None:  — inner stdout tail: …" + std::string(496, '0') + " end"},
      {"sum", "echo why >&2; exit 3", "commune-sync: echo-commune exited Some(3): why"},
  };
  BrainLifecycle psyche = make();
  for (const auto& [name, commands, text] : cases) {
    script("turn", "echo done");
    script(name, commands);
    EXPECT_EQ(echo_now(psyche).error(), (Error{ErrorKind::other, text}));
  }
  EXPECT_EQ(home::read_intent(perch).value().trigger, "pulse");

  script("turn", "sleep 60");
  BrainLifecycle hasty = make("demo:hasty");
  EXPECT_EQ(echo_now(hasty).error().kind, ErrorKind::timed_out);
}

TEST_F(Psyche, EchoesTheSessionThatEndedAndThenTheCurrentOne) {
  BrainLifecycle psyche = make();
  must(mail::history::append_record(perch, "a\r\n\n b  "));
  must(home::mutate_info(perch, [](auto& info) { info.session_id = "s2"; }));
  home::record_boundary_echo(perch, "s1");

  must(echo_now(psyche));
  EXPECT_THAT(live_context(), EndsWith("\nSource: echo-commune\nsummary of s1\na\n b"));
  EXPECT_EQ(home::read_intent(perch), std::nullopt);
  must(echo_now(psyche));
  EXPECT_THAT(live_context(), HasSubstr("summary of s2"));
}

TEST_F(Psyche, AReloadKeepsTheProfileAndSurvivesABadFile) {
  BrainLifecycle psyche = make("demo:other");
  const std::string good = adapter::testing::manifest_text(roles);
  script("new-turn", "exit 7");
  const std::string edited = std::string(good).insert(good.find("turn {"), "new-");
  for (const auto& [text, turn_works] : {std::pair{"[" + good, true}, {edited, false}}) {
    home.dir.write("sources/demo/manifest.toml", text);
    psyche.reload_manifest_if_changed();
    EXPECT_EQ(echo_now(psyche).has_value(), turn_works);
    EXPECT_THAT(live_context(), HasSubstr("summary of profile"));
  }
}

TEST_F(Psyche, ASignOffLeavesANewerSessionAlone) {
  script("sum", fmt::format("sed -i s/s1/s2/ {}; exit 1", perch.info_file()));
  EXPECT_THAT(make().graceful_signoff().error().text, HasSubstr("echo failed during signoff: "));
  EXPECT_EQ(home.info("bob").status, home::Status::online);
}

TEST_F(Psyche, RelaysWhatATurnPrints) {
  const auto intents = parse_psyche_intents(
      "plain\n<EVENT type=\"notify\">x</EVENT>\r\n<EVENT type=\"msg\">no</EVENT>\n"
      "<EVENT type=\"reply\">y</EVENT>\n<EVENT type=\"notify\">two\nlines</EVENT>");
  using enum PsycheIntent::Kind;
  ASSERT_THAT(intents, ElementsAre(PsycheIntent{notify, "x"}, PsycheIntent{reply, "y"}));

  auto notifier = must(kiv::notify::Notifier::open(home));
  RelayContext relay{home, notifier, "bob-psyche", "local"};
  EXPECT_EQ(relay_intent(relay, {notify, " "}), RelayOutcome::empty);
  EXPECT_EQ(relay_intent(relay, {notify, std::string(65'537, 'x')}), RelayOutcome::too_large);
  EXPECT_EQ(relay_intent(relay, intents[1]), RelayOutcome::no_reply_target);
  relay.reply_target = "bob"_id;
  EXPECT_EQ(relay_intent(relay, intents[1]), RelayOutcome::sent);
  EXPECT_THAT(mail::testing::spooled(perch), ElementsAre("y"));

  script("turn", "echo '<EVENT type=\"notify\">look</EVENT>'");
  BrainLifecycle psyche = make();
  must(echo_now(psyche));
  const auto row = must(notifier.store().undismissed("local")).at(0);
  EXPECT_EQ(row.kind + " " + row.from_id + " " + row.body, "psyche bob-psyche look");
}

TEST_F(Psyche, FetchesHistoryAsTheAdapterSays) {
  using enum adapter::HistoryStrategy;
  const adapter::KeyMap keys{{"file", home.dir.write("transcript", "one\ntwo\n")}};
  const auto fetch = [&](adapter::History table) {
    return fetch_history(table, keys, home::Perch(home, "bob"_id), 30s);
  };
  EXPECT_THAT(must(fetch({fetcher, "cat {file}"})), ElementsAre("one", "two"));
  EXPECT_THAT(must(fetch({locate_normalize, {}, "{file}", "tac"})), ElementsAre("two", "one"));
  EXPECT_THAT(must(fetch({native})), ElementsAre());
  EXPECT_FALSE(fetch({fetcher, "false"}));
  EXPECT_FALSE(fetch({locate_normalize, {}, "{file}"}));
}

TEST_F(Psyche, EachLatchHoldsUntilItsOwnWorkSucceeds) {
  const os::testing::ScopedEnv timeouts("KIV_PSYCHE_TIMEOUT_STRIKE_BUDGET", "+1");
  const os::testing::ScopedEnv failures("KIV_PSYCHE_TURN_STRIKE_BUDGET", "0");
  const auto reason = [&] {
    return home.info("bob").faults.psyche_host_error.value_or(home::PsycheHostError{}).reason;
  };
  const std::string failed = "psyche turn failed 3x consecutively: boom";

  PsycheBudgets before(home, "bob"_id, home.clock);
  for (const std::string& expected : {std::string(), std::string(), failed, failed}) {
    before.note_outcome(PsycheWork::turn, fail("boom"));
    EXPECT_EQ(reason(), expected);
  }
  before.note_outcome(PsycheWork::turn, fail(ErrorKind::timed_out, "slow"));
  EXPECT_EQ(reason(),
            failed + " | psyche turn timed out 1x consecutively (bound kills, not a defect): slow");

  PsycheBudgets after(home, "bob"_id, home.clock);
  after.seed_latches_from_perch();
  after.note_outcome(PsycheWork::ingest, {});
  EXPECT_EQ(reason(), failed);
  after.note_outcome(PsycheWork::turn, {});
  EXPECT_EQ(home.info("bob").faults.psyche_host_error, std::nullopt);
}

TEST(PulseDeadlines, LieOnTheAnchorsGrid) {
  for (const auto& [at, next] : {std::pair{0, 100}, {100, 100}, {101, 110}, {195, 200}}) {
    EXPECT_EQ(next_deadline({100, 10}, at), next);
  }
  EXPECT_EQ(next_deadline({100, UINT64_MAX}, 101), UINT64_MAX);
}

}  // namespace
}  // namespace kiv::live
