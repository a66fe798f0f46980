/*
 * Runs the index writer against real directories, git clones and a context store, then reads the
 * index and statistics back from the disk. The earlier tests call WriterEngine::reconcile one
 * cycle at a time and compare its counters, so that needless work fails a test as surely as a
 * wrong result. The last two run run_index_writer itself, with its settings taken from the
 * environment. Within a test the order of steps matters, because each cycle builds on what the
 * engine remembers from the one before.
 */
#include "core/context/index_writer.h"

#include <thread>

#include "base/os/file.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "core/context/testing/test_store.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"

namespace kiv::context {
namespace {

using home::testing::TestHome;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::Key;
using testing::TestStore;

// A repository outside the state home.
class Clone {
 public:
  // git init makes the directory, so it has to come before set_origin, which runs inside it.
  explicit Clone(std::string_view name) {
    must(run_git_ok({"init", path()}));
    set_origin(name);
  }

  std::string path() const { return dir_ / "clone"; }
  // The origin decides the project: with "First" the URL is h:First, which the tests expect to
  // give the id h-first and the name First. Calling it again moves the same directory to another
  // project.
  void set_origin(std::string_view name) const {
    must(run_git_ok({"config", "remote.origin.url", fmt::format("h:{}", name)}, {.cwd = path()}));
  }

 private:
  os::testing::TempDir dir_;
};

// Gives none both for an endpoint that is not in the index and for one that is there without a
// project. The entry points into `read`, so the id is copied out before that goes away.
std::optional<std::string> project_of(const Home& home, std::string_view id) {
  const IndexRead read = read_index(home);
  const EndpointProject* entry = read.project_for(id);
  return entry != nullptr ? entry->project_id : std::nullopt;
}

TEST(IndexWriter, DerivesProjectsFromSessionsThenTheRecordThenTheContext) {
  const TestStore store;
  const TestHome& home = store.home;
  const Clone first("First");
  const Clone latest("Latest");
  const Clone origin("Origin");
  const home::Perch perch = home.make_perch("太郎", {.cwd = origin.path()});
  // Sessions are appended oldest first, and the expected entry lists them newest first: h-latest,
  // then h-first. The last one, inside the state home, yields no project although it is the
  // newest.
  for (const std::string& cwd : {first.path(), latest.path(), (home / "inside").native()}) {
    must(home::sessions_log::append(perch, {.session_id = cwd, .cwd = cwd}));
  }
  // This context adds nothing, as 太郎 already has h-first from a session. Only p-remote brings in a
  // project that no directory gave.
  store.put("p-h-first", "太郎/project-context.md", "notes");
  store.put("p-remote", "太郎/project-context.md", "notes");
  // One level too deep: a context file counts only at <id>/project-context.md, so idle stays
  // without a project.
  store.put("p-remote", "idle/deeper/project-context.md", "counts for nothing");
  home.make_perch("idle");
  home.make_perch("ann", {.cwd = latest.path()});
  home.make_bare_perch("recordless");

  WriterEngine engine(home, home.clock);
  // Two project branches are read and three clones looked up, which gives the 2 and the 3.
  EXPECT_EQ(must(engine.reconcile({})).counters, (CycleCounters{1, 2, 3}));
  const ProjectIndex index = read_index(home).index;
  // The perch made bare, without a record, gets no entry, whereas idle has one with no project in
  // it.
  EXPECT_THAT(index.endpoints, ElementsAre(Key("ann"), Key("idle"), Key("太郎")));
  EXPECT_EQ(index.endpoints.at("idle"), EndpointProject{.updated_ms = home.clock.now_ms()});
  EXPECT_EQ(index.endpoints.at("太郎"),
            (EndpointProject{"h-latest",
                             "Latest",
                             "session-cwd",
                             home.clock.now_ms(),
                             {{"h-latest", latest.path(), "Latest", "session-cwd"},
                              {"h-first", first.path(), "First", "session-cwd"},
                              {"h-origin", origin.path(), "Origin", "origin-cwd"},
                              {"remote", "", "remote", "context-recency"}}}));
  EXPECT_THAT(index.project_for_cwd(first.path()), ::testing::Pointee(Project{"h-first", "First"}));
  // Four uses of a clone meet three directories: 太郎 needs first, latest and origin, and ann needs
  // latest again. That makes three misses and one hit. Both endpoints lead with h-latest, which
  // fits the count of one project.
  EXPECT_EQ(read_stats_at(stats_path(home)),
            (IndexWriterStats{.generated_ms = home.clock.now_ms(),
                              .source_generation = index.source_generation,
                              .last_run_ms = home.clock.now_ms(),
                              .endpoints = 3,
                              .projects = 1,
                              .cwds = 3,
                              .cwd_cache_hits = 1,
                              .cwd_cache_misses = 3,
                              .last_cycle = {1, 2, 3},
                              .cumulative = {1, 2, 3}}));
}

TEST(IndexWriter, DoesNoWorkThatNothingCallsFor) {
  const TestStore store;
  const TestHome& home = store.home;
  const Clone clone("one");
  home.make_perch("bob", {.cwd = clone.path()});
  store.put("p-a", "bob/project-context.md", "1");
  store.put("p-b", "bob/project-context.md", "1");
  WriterEngine engine(home, home.clock);
  must(engine.reconcile({}));

  // Kept to show that the cycles below leave the published file alone.
  const os::FileInfo published = must(os::file_info(index_path(home)));
  store.put("a-bob", "live-context.md", "no project branch moves");
  // A new engine has no branch scans in memory, yet it must do as little as the old one, going by
  // the index on the disk.
  WriterEngine restarted(home, home.clock);
  for (WriterEngine* writer : {&engine, &restarted}) {
    EXPECT_EQ(must(writer->reconcile({.global = true})).counters, (CycleCounters{1, 0, 0}));
    EXPECT_TRUE(must(os::file_info(index_path(home))).is_same_file(published));
  }

  // Even a full pass reads no branch and looks up no directory again while nothing has changed.
  EXPECT_EQ(must(engine.reconcile({}, Cycle::periodic)).counters, (CycleCounters{1, 0, 0}));
  store.put("p-b", "bob/project-context.md", "2");
  // Only p-b has moved, so one branch is read and what is known of p-a is kept.
  EXPECT_EQ(must(engine.reconcile({})).counters, (CycleCounters{1, 1, 0}));
  // Naming the directory drops what is remembered of it, which costs one lookup. Naming bob alone
  // would not call for that.
  EXPECT_EQ(must(engine.reconcile({{"bob"}, {clone.path()}})).counters, (CycleCounters{1, 0, 1}));
  clone.set_origin("another");
  // Nobody names the directory this time. The periodic pass has to notice the new origin by
  // itself, so a remembered directory must not outlive a change of its configuration.
  must(engine.reconcile({}, Cycle::periodic));
  EXPECT_EQ(project_of(home, "bob"), "h-another");
}

TEST(IndexWriter, AnIncrementalCycleTouchesOnlyTheNamedEndpoints) {
  const TestHome home;
  home.make_perch("gone");
  home.make_perch("stays");
  WriterEngine engine(home, home.clock);
  // Without a context store there are no branches to read, and a cycle must not create the store
  // either.
  EXPECT_EQ(must(engine.reconcile({})).counters, CycleCounters{});
  EXPECT_FALSE(os::exists(home.tracked_dir()));

  // This takes the perches of both gone and stays. Only gone is named afterwards, so only its
  // entry is dropped, and stays keeps one that is out of date. In the same way new is added and
  // unannounced is not.
  must(os::remove_tree(home.fenery_dir()));
  home.make_perch("new");
  home.make_perch("unannounced");
  must(engine.reconcile({.endpoints = {"gone", "new"}}));
  EXPECT_THAT(read_index(home).index.endpoints, ElementsAre(Key("new"), Key("stays")));
}

TEST(IndexWriter, RepairsADamagedIndexAndMakesUpForAFailedCycle) {
  const TestHome home;
  // Cut-off JSON, in place before the engine is built, because that is when it reads the index.
  home.dir.write(index_path(home), "{");
  WriterEngine engine(home, home.clock);
  must(engine.reconcile({}));

  home.make_perch("bob");
  must(os::remove_file(index_path(home)));
  // A directory where the file belongs makes publishing fail, after bob has been asked for.
  must(os::create_directory(index_path(home)));
  EXPECT_FALSE(engine.reconcile({.endpoints = {"bob"}}));
  const IndexWriterStats failed = read_stats_at(stats_path(home)).value();
  EXPECT_THAT(failed.last_error, ::testing::Optional(::testing::StartsWith("publish: ")));
  EXPECT_TRUE(failed.pending_refresh);

  must(os::remove_tree(index_path(home)));
  // This request does not name bob. He gets in because the engine still owes him from the failed
  // cycle.
  EXPECT_TRUE(must(engine.reconcile({.global = true})).published);
  EXPECT_TRUE(read_index(home).project_for("bob"));
  const IndexWriterStats& stats = engine.stats();
  // Success clears the error and the pending flag, but the counts of what went wrong remain.
  EXPECT_EQ(std::tie(stats.repairs, stats.stale_reads, stats.pending_refresh, stats.last_error),
            std::tuple(1U, 1U, false, std::nullopt));
}

TEST(IndexWriter, TheLoopFollowsInvalidationsAndItsPeriod) {
  for (const bool by_nudge : {true, false}) {
    const TestHome home;
    // In the first round the period is -5 and bob is to arrive through the nudge. In the second no
    // nudge is sent, and the period of 20 ms has to find him.
    const ScopedEnv settings[] = {{"KIV_PROJINDEX_POLL_MS", "+5"},
                                  {"KIV_PROJINDEX_DEBOUNCE_MS", "5"},
                                  {"KIV_PROJINDEX_PERIODIC_MS", by_nudge ? "-5" : "20"}};
    os::StopFlag stop;
    std::thread writer([&] { run_index_writer(home, home.clock, stop); });
    // Wait for the cycle at the start before making bob, or that cycle could pick him up and the
    // test would prove nothing.
    EXPECT_TRUE(wait_until([&] { return os::exists(index_path(home)); }));
    home.make_perch("bob");
    if (by_nudge) nudge(home, EndpointScope{"bob"});
    EXPECT_TRUE(wait_until([&] { return read_index(home).project_for("bob") != nullptr; }));
    // The thread uses home and stop by reference, so it must be joined before they go. The
    // expectations above do not end the test when they fail, so this is still reached.
    stop.stop();
    writer.join();
  }
}

TEST(IndexWriter, CanBeTurnedOff) {
  const TestHome home;
  const ScopedEnv off("KIV_PROJINDEX_DISABLE", "");
  // Nothing ever sets this flag, so the call has to return by itself: a loop that had started
  // would hang here.
  run_index_writer(home, home.clock, os::StopFlag());
  EXPECT_FALSE(os::exists(index_dir(home)));
}

}  // namespace
}  // namespace kiv::context
