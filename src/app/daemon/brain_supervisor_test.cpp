#include "app/daemon/brain_supervisor.h"

#include <atomic>
#include <mutex>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "core/home/testing/test_home.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::wait_until;

class FakeUpdates : public TrialEnv {
 public:
  FakeUpdates(Candidate candidate, std::optional<std::string> staged_hash)
      : state_(std::move(candidate)), staged_hash_(std::move(staged_hash)) {}

  AppliedState applied_state() override {
    const std::scoped_lock lock(mutex_);
    return state_;
  }
  std::optional<std::string> staged_artifact_hash() override { return staged_hash_; }
  void record_promoted(std::uint64_t) override { set(Settled{}); }
  void record_rolled_back(const RolledBack& rollback) override { set(rollback); }

 private:
  void set(AppliedState state) {
    const std::scoped_lock lock(mutex_);
    state_ = std::move(state);
  }

  std::mutex mutex_;
  AppliedState state_;
  std::optional<std::string> staged_hash_;
};

// Brains are scripts that note their starts, and have `ready GENERATION [MEMBERS]` at hand.
struct Bench {
  Path brain(std::string_view name, std::string_view commands) const {
    return home.dir.write_script(name, fmt::format(R"(cd '{}'
ready() {{ echo "{{\"generation\":$1$2}}" >tmp; mv tmp brain.ready; }}
echo "{} $4 $6" >>starts
{}
exec sleep 600)",
                                                   home.root().string(), name, commands));
  }

  std::string read(const Path& file) const { return os::read_file(home / file).value_or(""); }
  bool started(std::string_view expected) const {
    const bool came = wait_until([&] { return read("starts") == expected; });
    EXPECT_EQ(read("starts"), expected);
    return came;
  }

  home::testing::TestHome home;
};

TEST(BrainSupervisor, BacksOffWhileBrainsDieYoung) {
  os::Duration backoff = 2s;
  for (const auto expected : {4s, 8s, 16s, 32s, 60s, 60s}) {
    backoff = next_backoff(backoff, 29'999ms, 2s);
    EXPECT_EQ(backoff, expected);
  }
  EXPECT_EQ(next_backoff(backoff, 30s, 2s), 2s);
}

TEST(BrainSupervisor, EachGenerationIsToldWhyAndTakesItsGroupWithIt) {
  const Bench bench;
  const Path brain = bench.brain("brain", "sleep 600 & echo $! >>helpers; [ $4 != 0 ] || exit 1");
  const auto helpers_are = [&](std::size_t count) {
    return wait_until([&] { return text::lines(bench.read("helpers")).size() == count; });
  };
  std::atomic<std::uint64_t> announced = 0;
  const auto supervisor = must(BrainSupervisor::start(
      bench.home, {.executable = brain,
                   .on_generation = [&](std::uint64_t generation) { announced = generation; },
                   .initial_backoff = 1ms}));

  ASSERT_TRUE(helpers_are(2));
  supervisor->request_restart();
  ASSERT_TRUE(helpers_are(3));
  supervisor->stop();

  EXPECT_EQ(bench.read("starts"), "brain 0 cold\nbrain 1 crash\nbrain 2 update\n");
  EXPECT_EQ(announced, 2);
  const std::string helpers = bench.read("helpers");
  for (const std::string_view helper : text::lines(helpers)) {
    const os::Pid pid = must(text::parse_unsigned<os::Pid>(helper));
    EXPECT_TRUE(wait_until([&] { return !os::is_process_alive(pid); }));
  }
}

TEST(BrainSupervisor, AStopCutsTheBackOffShort) {
  const Bench bench;
  const auto supervisor = must(BrainSupervisor::start(
      bench.home, {.executable = bench.brain("brain", "exit 1"), .initial_backoff = 30s}));
  ASSERT_TRUE(bench.started("brain 0 cold\n"));

  const os::Deadline soon = 20s;
  supervisor->stop();
  EXPECT_FALSE(soon.passed());
}

struct TrialCase {
  const char* name;
  const char* candidate;  // Null for one that cannot be spawned.
  const char* starts;
  bool promoted = false;
  bool times_out = false;
  bool drained = true;
  std::optional<std::string> staged_hash = "abc";
};

class Trial : public ::testing::TestWithParam<TrialCase> {};

TEST_P(Trial, EndsInPromotionOrRollback) {
  const TrialCase& trial = GetParam();
  const Bench bench;
  bench.home.dir.write("brain.ready", R"({"generation":0})");  // An earlier daemon's.
  const Path old = bench.brain("old", "");
  const auto updates = std::make_shared<FakeUpdates>(Candidate{7, {}, old}, trial.staged_hash);

  const auto supervisor = must(BrainSupervisor::start(
      bench.home,
      {.executable = trial.candidate ? bench.brain("new", trial.candidate) : bench.home / "absent",
       .updates = updates,
       .old_gen_drained = [&] { return trial.drained; },
       .initial_backoff = 1ms,
       .trial_bound = trial.times_out ? 1s : 60s}));

  ASSERT_TRUE(wait_until([&] { return !holds_alternative<Candidate>(updates->applied_state()); }));
  ASSERT_TRUE(bench.started(trial.starts));
  if (trial.promoted) {
    EXPECT_TRUE(holds_alternative<Settled>(updates->applied_state()));
  } else {
    EXPECT_EQ(get<RolledBack>(updates->applied_state()), (RolledBack{7, 6, old}));
  }
}

const TrialCase trials[] = {
    {"RightBytes", R"(ready $4 ',"exe_hash":"abc"')", "new 0 cold\n", true},
    {"NoHashReported", "ready $4", "new 0 cold\n", true},
    {.name = "NoHashStaged",
     .candidate = R"(ready $4 ',"exe_hash":"def"')",
     .starts = "new 0 cold\n",
     .promoted = true,
     .staged_hash = std::nullopt},
    {"ThirdTimeLucky", "[ $4 = 2 ] || exit 1; ready $4", "new 0 cold\nnew 1 crash\nnew 2 crash\n",
     true},
    {"WrongBytes", R"(ready $4 ',"exe_hash":"ABC"')", "new 0 cold\nold 1 crash\n"},
    {"ThreeExits", "exit 1", "new 0 cold\nnew 1 crash\nnew 2 crash\nold 3 crash\n"},
    {"Unspawnable", nullptr, "old 3 crash\n"},
    {.name = "ReadyForAnotherGeneration",
     .candidate = "ready 9",
     .starts = "new 0 cold\nold 1 crash\n",
     .times_out = true},
    {.name = "NeverDrained",
     .candidate = "ready $4",
     .starts = "new 0 cold\nold 1 crash\n",
     .times_out = true,
     .drained = false},
};

INSTANTIATE_TEST_SUITE_P(BrainSupervisor, Trial, ::testing::ValuesIn(trials),
                         [](const auto& trial) { return trial.param.name; });

}  // namespace
}  // namespace kiv::daemon
