/*
 * Checks how info.json is written, read, guarded and cached, and how the status, seat, fault and
 * liveness helpers built on it behave. Tests plant raw text in the file, beneath the record's own
 * code, then go through the readers and writers and compare what comes back, often byte for byte.
 * Two tests run writers in separate processes, which share nothing but the perch's directory. The
 * last ones judge whether an endpoint or its relay is alive from a status, a pid and a start time.
 */
#include "core/home/info.h"

#include <csignal>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/thread.h"
#include "base/text/split.h"
#include "core/home/info_updates.h"
#include "core/home/liveness.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using testing::dead_pid;

// A perch in a temporary home, with raw access to its record. The two helpers neither lock nor
// parse, so a test can plant text that no writer would produce and see the exact bytes that a
// writer left. Their path must stay that of the perch named "a".
class Info : public ::testing::Test {
 protected:
  void write(std::string_view text) { home.dir.write("fenery/a/info.json", text); }
  std::string written() { return home.dir.read("fenery/a/info.json"); }

  // Declared before the perch, which is made from it during construction.
  testing::TestHome home;
  const home::Perch perch = home.perch("a");
};

// The five required members and no closing brace, so that a test can append members before closing
// it. Left open, it serves as damaged text.
constexpr std::string_view least =
    R"({"id":"a","started":"1","pid":42,"session_id":"","state":"x")";

TEST_F(Info, IsWrittenInOneForm) {
  const std::string full =
      R"({"id":"a","started":"1","pid":"42","session_id":"s","state":"worker","parent_pid":7,)"
      R"("cwd":"/é\n","status":"online","last_active_ms":18446744073709551615,"driven_by":"n",)"
      R"("controlled":true,"viewer_count":2,"rest_state":"dormant","dormant_since_ms":3,)"
      R"("auto_suspend_after_ms":4,"resources":"r","home_subnet":"h","adapter":"ad",)"
      R"("psyche_host_error":{"reason":"why","ts":"t","attempts":1,"slots":{"a":"1","b":"2"}},)"
      R"("psyche_role_absent":{"role":"ro","since":"t"},"host_error":"e","controllable":false,)"
      R"("input_backpressure":true,"translation_fault":"f","read_env":{"K":"v"},"agent_id":"i",)"
      R"("agent_type":"t","pid_started_at":5,"pid_role":"binder"})";
  // The full record comes back unchanged, which pins the order of members, a pid kept as text and
  // the largest 64-bit number, which a double would round. In the others a null status, an empty
  // read_env and an unknown member vanish, a null controllable reads as no claim, and an absent
  // controlled is written as false. Unknown words survive, but move to their member's place in the
  // order.
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {full, full},
           {fmt::format(R"({},"status":null,"read_env":{{}},"extra":1}})", least),
            fmt::format(R"({},"controlled":false}})", least)},
           {fmt::format(R"({},"rest_state":"hibernating","controllable":null,"status":"resting"}})",
                        least),
            fmt::format(R"({},"status":"resting","controlled":false,"rest_state":"hibernating"}})",
                        least)},
       }) {
    write(given);
    // A change that does nothing still rewrites the record, so any difference comes from reading
    // and writing alone.
    must(mutate_info(perch, [](InfoJson&) {}));
    EXPECT_EQ(written(), expected);
  }
}

TEST_F(Info, TheTypeIsReadFromItsTagAndAnyTagIsWrittenBackAsItWas) {
  using enum protocol::EndpointType::Kind;
  const std::pair<std::string_view, protocol::EndpointType::Kind> cases[] = {
      {"live_agent", live_agent}, {"worker", worker}, {"shell:term", shell},
      {"gizmo", unknown},         {"", unknown},
  };
  for (const auto& [tag, kind] : cases) {
    // The quotes are part of what is replaced, so only the value of state can match.
    const std::string record = text::replace_all(std::string(least) + R"(,"controlled":false})",
                                                 R"("x")", fmt::format(R"("{}")", tag));
    write(record);
    // Returning a value picks the overload that passes it on; the same call rewrites the file for
    // the comparison below.
    EXPECT_EQ(must(mutate_info(perch, [](InfoJson& info) { return info.type; })).kind(), kind);
    EXPECT_EQ(written(), record);
  }
  must(mutate_info(perch, [](InfoJson& info) { info.type = psyche; }));
  EXPECT_THAT(written(), ::testing::HasSubstr(R"("state":"psyche")"));
}

TEST_F(Info, ADamagedRecordIsNamedAndNothingWritesOverIt) {
  // Absence is an error for a setter, which has nothing to change, but an empty success for
  // load_info.
  EXPECT_THAT(set_status(perch, Status::online), FailsWith(ErrorKind::not_found));
  EXPECT_EQ(must(load_info(perch)), std::nullopt);
  // Each pair spoils one piece of a valid record. 4294967296 is 2^32, one more than 32 unsigned
  // bits hold. An absent controlled is defaulted, but null is refused; pid_role is a plain enum,
  // so unlike status it does not keep an unknown word. Renaming started leaves a required member
  // missing.
  for (const auto& [good, bad] : std::vector<std::pair<std::string, std::string>>{
           {"42", "-1"},
           {"42", "4294967296"},
           {"42", "42.0"},
           {R"("a")", R"("../a")"},
           {"}", ""},
           {"}", R"(,"controlled":null})"},
           {"}", R"(,"pid_role":"bind"})"},
           {"started", "begun"},
       }) {
    const std::string damaged = text::replace_all(std::string(least) + "}", good, bad);
    write(damaged);
    EXPECT_EQ(read_info(perch), std::nullopt) << damaged;
    const auto loaded = load_info(perch);
    ASSERT_THAT(loaded, FailsWith(ErrorKind::invalid_data)) << damaged;
    EXPECT_THAT(loaded.error().text,
                ::testing::StartsWith(fmt::format("{} cannot be read (", perch.info_file())));
    EXPECT_THAT(loaded.error().text, ::testing::EndsWith("move it aside to make the endpoint's "
                                                         "record anew"));
    EXPECT_EQ(set_status(perch, Status::online).error().text, loaded.error().text);
    // A plain write takes nothing from the old record, yet it loads it first and is refused when
    // that fails.
    EXPECT_THAT(write_info(perch, InfoJson{.id = EndpointId::parse("a").value()}),
                FailsWith(ErrorKind::invalid_data));
    EXPECT_EQ(written(), damaged);
  }
  // The last text planted lacks started, so the whole record is invalid, but the pid alone can
  // still be read.
  EXPECT_EQ(read_pid(perch), 42);
}

// Kept as parsed only while the text is the same, however the file changed.
TEST_F(Info, ARecordReadAgainIsParsedAgainOnlyWhenItsTextChanged) {
  EXPECT_EQ(read_info_again(perch), nullptr);
  write(std::string(least) + "}");
  const auto first = read_info_again(perch);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pid, PidValue(os::Pid{42}));
  // Compares pointers, not contents: the same object means that the text was not parsed again.
  EXPECT_EQ(read_info_again(perch), first);
  // Written over in place, at the same length, within the grain of the file's times.
  write(text::replace_all(std::string(least) + "}", "42", "43"));
  // The file is younger than the second that settled_look asks for, so it is read and its text
  // compared. Size and time alone could have missed 42 becoming 43.
  const auto second = read_info_again(perch);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->pid, PidValue(os::Pid{43}));
  // The missing brace must give nothing, not the good record still held in the cache.
  write(std::string(least));
  EXPECT_EQ(read_info_again(perch), nullptr);
  must(os::remove_file(perch.info_file()));
  EXPECT_EQ(read_info_again(perch), nullptr);
  // Replaced whole, as the daemon writes it.
  write(std::string(least) + R"(,"status":"offline"})");
  EXPECT_EQ(read_info_again(perch)->status, Status::offline);
  must(set_status(perch, Status::online));
  EXPECT_EQ(read_info_again(perch)->status, Status::online);
}

// One that has stood unchanged is not read again while it looks the same, and any write to it
// after it was read changes how it looks, in place or whole, however long before the next look.
TEST_F(Info, ARecordThatHasStoodIsReadAgainOnceItChanges) {
  // Dates the file back beyond the one-second limit, so that the read keeps its look without the
  // test having to wait. Each call uses a smaller age, which leaves a later time than the one
  // before.
  const auto stood_for = [&](std::uint64_t seconds) {
    must(os::set_modified_ms(perch.info_file(), os::now_ms() - 1000 * seconds));
    return read_info_again(perch);
  };
  const std::string record = std::string(least) + "}";
  write(record);
  const auto first = stood_for(60);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(read_info_again(perch), first);
  write(text::replace_all(record, "42", "43"));
  // The length is the same as before, so the look differs by its time of change.
  EXPECT_EQ(stood_for(30)->pid, PidValue(os::Pid{43}));
  EXPECT_EQ(read_info_again(perch)->pid, PidValue(os::Pid{43}));
  must(set_status(perch, Status::offline));
  EXPECT_EQ(stood_for(20)->status, Status::offline);
  must(os::remove_file(perch.info_file()));
  EXPECT_EQ(read_info_again(perch), nullptr);
}

TEST_F(Info, ConcurrentUpdatesAllLand) {
  // The count needs a starting value, because the change below dereferences it.
  home.make_perch("a", {.last_active_ms = 0});
  os::testing::run_in_processes(6, [&](int) {
    for (int i = 0; i < 25; ++i) {
      must(mutate_info(perch, [](InfoJson& info) { ++*info.last_active_ms; }));
      // Reads without the lock while other processes write: a record seen half replaced would fail
      // here.
      ASSERT_TRUE(read_info(perch));
    }
  });
  // 6 processes times 25 increments; an update lost between a read and a write would leave less.
  EXPECT_EQ(home.info("a").last_active_ms, 150);
}

TEST_F(Info, AKilledWriterLeavesAWholeRecordAndNoLock) {
  // Long enough for most of a writer's life to be spent within a write.
  const std::string one(1 << 20, '1');
  const std::string two(1 << 20, '2');
  InfoJson info = read_info(home.make_perch("a", {.resources = one})).value();
  // The kill comes after 3 ms in the first round and 36 ms in the last, to strike at different
  // points of a write.
  for (int round = 1; round <= 12; ++round) {
    const auto run = os::testing::run_forked([&] {
      must(os::start_detached("killer", [&] {
        os::sleep_for(round * 3ms);
        // SIGKILL cannot be caught, so the writer gets no chance to tidy up or unlock.
        std::raise(SIGKILL);
      }));
      while (write_info(perch, info)) info.resources = info.resources == one ? two : one;
      os::sleep_for(1s);
      // A child that the killer did not end leaves status 1, which fails the round.
      os::exit_process(1);
    });
    ASSERT_EQ(run.status, 128 + SIGKILL);
    const auto left = home.info("a").resources;
    ASSERT_TRUE(left == one || left == two);
  }
  // Needs the lock that the killed writers were using.
  must(set_seats(perch, {.controlled = true}));
}

TEST_F(Info, SettersRemoveWhatSaysNothing) {
  home.make_perch("a");
  const InfoJson before = home.info("a");
  must(set_seats(perch, {.driven_by = "node", .controlled = true, .viewer_count = 3}));
  must(set_input_backpressure(perch, true));
  must(set_control(perch, Control::not_by_broker));
  InfoJson expected = before;
  expected.seats = {.driven_by = "node", .controlled = true, .viewer_count = 3};
  expected.hosting.input_backpressure = true;
  expected.hosting.control = Control::not_by_broker;
  EXPECT_EQ(written(), json::write(expected));

  // Zero viewers and a false backpressure are removed rather than written, so the text returns to
  // what it was. The control claim stays, since false there is a statement of its own.
  must(set_seats(perch, {.viewer_count = 0}));
  must(set_input_backpressure(perch, false));
  expected = before;
  expected.hosting.control = Control::not_by_broker;
  EXPECT_EQ(written(), json::write(expected));
}

TEST_F(Info, PsycheFailuresAreCountedAndDated) {
  home.make_perch("a");
  // Notes both faults at one instant, then moves the clock on, so successive calls are dated 20,
  // 21 and 22 seconds past the minute.
  const auto note = [&](const char* text) {
    must(set_psyche_host_error(perch, text, {{"slot", text}}, home.clock));
    must(set_psyche_role_absent(perch, text, home.clock));
    home.clock.advance(1s);
    return home.info("a");
  };
  note("x");
  // The same role noted again keeps its first date; a different one, as below, starts a new date.
  // The host error instead takes the latest reason, date and slots and counts on to 3.
  EXPECT_EQ(note("x").faults.psyche_role_absent, (PsycheRoleAbsent{"x", "2023-11-14T22:13:20Z"}));
  const InfoJson third = note("y");
  EXPECT_EQ(third.faults.psyche_role_absent, (PsycheRoleAbsent{"y", "2023-11-14T22:13:22Z"}));
  EXPECT_EQ(third.faults.psyche_host_error,
            (PsycheHostError{"y", "2023-11-14T22:13:22Z", 3, {{"slot", "y"}}}));

  must(set_psyche_host_error(perch, std::nullopt, {}, home.clock));
  must(set_psyche_role_absent(perch, std::nullopt, home.clock));
  EXPECT_EQ(home.info("a").faults.psyche_role_absent, std::nullopt);
  // Clearing the error also ends the run of failures, so the count starts from 1.
  EXPECT_EQ(note("y").faults.psyche_host_error->attempts, 1);
}

TEST_F(Info, TransitionsApplyOnlyToTheSessionThatWasSeen) {
  home.make_perch(
      "a",
      {.pid = 42U, .session_id = "s", .status = Status::online, .rest = {.dormant_since_ms = 5}});
  EXPECT_EQ(terminal_normalize(perch, "other"), false);
  EXPECT_EQ(converge_dead_relay(perch, "other", 42), false);
  // The session matches but the pid does not: both must, or a relay that has since taken over
  // would be marked dead.
  EXPECT_EQ(converge_dead_relay(perch, "s", 43), false);
  EXPECT_EQ(must(resume_unbound_stamp(perch)), std::nullopt);
  EXPECT_EQ(rollback_unbound_stamp(perch, "s"), false);
  EXPECT_EQ(read_status(perch), Status::online);

  EXPECT_EQ(converge_dead_relay(perch, "s", 42), true);
  EXPECT_EQ(read_status(perch), Status::offline);
  EXPECT_EQ(home.info("a").rest.state, RestState::suspended);
  EXPECT_EQ(home.info("a").rest.dormant_since_ms, std::nullopt);

  EXPECT_EQ(must(resume_unbound_stamp(perch)), "s");
  // Session and pid still match, but the perch is now unbound and waiting, so the old relay's
  // death no longer applies.
  EXPECT_EQ(converge_dead_relay(perch, "s", 42), false);
  EXPECT_EQ(rollback_unbound_stamp(perch, "other"), false);
  EXPECT_TRUE(is_perch_unbound(perch));
  EXPECT_EQ(rollback_unbound_stamp(perch, "s"), true);
  EXPECT_EQ(read_status(perch), Status::offline);

  home.make_perch("a", {.pid = "42", .status = Status::online});
  EXPECT_EQ(converge_dead_relay(perch, "", 42), false);
  // With no session named, the transition applies to whichever one the record holds.
  EXPECT_EQ(terminal_normalize(perch, std::nullopt), true);
  EXPECT_EQ(read_status(perch), Status::offline);
}

TEST_F(Info, LivenessGoesByStatusAndThenByPid) {
  EXPECT_TRUE(is_perch_alive(perch));
  const os::Pid running = os::own_pid();
  // A known status decides whatever the pid says. Without one the pid does: a status of 5 is no
  // word, so the dead pid counts, while a pid given as text cannot be checked and passes as alive.
  // These records lack required members, so the verdict cannot depend on a full parse.
  for (const auto& [record, alive] : std::vector<std::pair<json::Object, bool>>{
           {{{"status", "online"}, {"pid", dead_pid()}}, true},
           {{{"status", "offline"}, {"pid", running}}, false},
           {{{"status", "unbound"}, {"pid", running}}, false},
           {{{"status", 5}, {"pid", dead_pid()}}, false},
           {{{"pid", running}}, true},
           {{{"pid", "123"}}, true},
       }) {
    write(json::write(record));
    EXPECT_EQ(is_perch_alive(perch), alive) << written();
  }
  // Text that is not JSON counts as not alive, whereas the absent record above counts as alive.
  write("{");
  EXPECT_FALSE(is_perch_alive(perch));
}

TEST(RelayLiveness, DoesNotTakeAReusedPidForTheRelay) {
  using enum RelayLiveness;
  const os::Pid pid = os::own_pid();
  const std::uint64_t started_at = os::process_started_at(pid).value();
  EXPECT_EQ(relay_liveness(pid, started_at), alive);
  EXPECT_EQ(relay_liveness(pid, std::nullopt), alive);
  // The pid is running, but a start time that differs by one marks another process. With no start
  // time recorded, as above, a running pid is enough.
  EXPECT_EQ(relay_liveness(pid, started_at + 1), dead);
  EXPECT_EQ(relay_liveness(dead_pid(), std::nullopt), dead);
  // Zero is treated like no pid at all: the answer is unknown, not dead.
  EXPECT_EQ(relay_liveness(0, std::nullopt), unknown);
  EXPECT_EQ(relay_liveness(std::nullopt, std::nullopt), unknown);
}

}  // namespace
}  // namespace kiv::home
