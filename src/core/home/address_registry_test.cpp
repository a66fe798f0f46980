/*
 * Checks which address a look-up gives once rows have been registered, replaced, removed, swept or
 * lost to damage, and how long a locked database or file is waited for. Each test makes its own
 * TestHome, so no row carries over from one to the next. What would alter this process for good,
 * or what is judged by its error output, runs in a forked child, and the parent then checks the
 * child's status or output.
 */
#include "core/home/address_registry.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <tuple>
#include <vector>

#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/thread.h"
#include "base/os/wait_bound.h"
#include "core/home/lent_databases.h"
#include "core/home/roster_wait.h"
#include "core/home/testing/test_home.h"
#include "core/home/tuning.h"

namespace kiv::home {
namespace {

using os::testing::must;
using testing::dead_pid;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::TestHome;

TEST(AddressRegistry, KeepsTheLatestAddress) {
  const TestHome home;
  // The pid 7 only has to differ from ours: the second call leaves the pid out, so reading back
  // own_pid() shows that the whole row was replaced, not just its address.
  must(register_address(home, "a"_id, "127.0.0.1:1", 7));
  must(register_address(home, "a"_id, "127.0.0.1:2"));
  EXPECT_EQ(lookup_address(home, "a"_id), "127.0.0.1:2");
  EXPECT_EQ(lookup_pid(home, "a"_id), os::own_pid());
  must(unregister_address(home, "a"_id));
  // Nothing is left to remove by now, and that must still succeed.
  must(unregister_address(home, "a"_id));
  EXPECT_EQ(lookup_address(home, "a"_id), std::nullopt);
}

TEST(AddressRegistry, ResolvesOnlyToARunningListener) {
  struct Case {
    std::optional<json::Word<Status>> status;
    os::Pid pid;
    bool resolves;
    bool row_stays;
  };
  const TestHome home;
  // A living process resolves unless the record says offline. A dead one never resolves, but its
  // row is swept only when the record does not say online: online with dead_pid() gives {false,
  // true}, no status with dead_pid() gives {false, false}.
  for (const Case& c : std::vector<Case>{
           {Status::online, os::own_pid(), true, true},
           {Status::unbound, os::own_pid(), true, true},
           {std::nullopt, os::own_pid(), true, true},
           {Status::online, dead_pid(), false, true},
           {Status::offline, os::own_pid(), false, false},
           {std::nullopt, dead_pid(), false, false},
       }) {
    SCOPED_TRACE(fmt::format("{} {}", c.status ? c.status->text() : "no status", c.pid));
    home.make_perch("a-w1", {.status = c.status});
    must(register_address(home, "a-w1"_id, "127.0.0.1:1", c.pid));
    // The order matters: resolving does the sweep, and the plain look-up after it shows whether
    // the row survived. Looked up first, the row would be there in every case.
    EXPECT_EQ(resolve_address(home, "a-w1"_id).has_value(), c.resolves);
    EXPECT_EQ(lookup_address(home, "a-w1"_id).has_value(), c.row_stays);
  }
}

// A process that keeps its connections open keeps the rows between look-ups: each change that
// another process makes is seen by the next one, a registry put in place by a rename too. Run
// apart: keeping connections open is for the rest of the process.
TEST(AddressRegistry, AKeptReadingSeesWhatOtherProcessesChange) {
  const auto run = os::testing::run_forked([] {
    const TestHome home;
    for (const char* id : {"a", "b", "c", "d"}) home.make_perch(id, {.status = Status::online});
    const auto elsewhere = [](const std::function<void()>& change) {
      os::testing::run_in_processes(1, [&](int) { change(); });
    };
    must(register_address(home, "a"_id, "127.0.0.1:1"));
    keep_connections_open();
    // Both look-ups fill what is kept before anything changes. The miss for "b" counts too: a kept
    // absence would show below as an address not found.
    ASSERT_EQ(resolve_address(home, "a"_id), "127.0.0.1:1");
    EXPECT_EQ(resolve_address(home, "b"_id), std::nullopt);

    // For this process's listeners, which the rows name.
    const os::Pid listener = os::own_pid();
    // Taken here and not inside the lambda, where the default pid would be that of the short-lived
    // process making the change. Its rows would then name a dead process and not resolve.
    elsewhere([&] {
      must(register_address(home, "b"_id, "127.0.0.1:2", listener));
      must(register_address(home, "a"_id, "127.0.0.1:3", listener));
    });
    EXPECT_EQ(resolve_address(home, "b"_id), "127.0.0.1:2");
    EXPECT_EQ(resolve_address(home, "a"_id), "127.0.0.1:3");

    elsewhere([&] { must(unregister_address(home, "a"_id)); });
    EXPECT_EQ(resolve_address(home, "a"_id), std::nullopt);

    // A registry made beside it and renamed over it, as one set aside is made anew.
    const TestHome other;
    must(register_address(other, "c"_id, "127.0.0.1:4"));
    // Moves the rows out of the write-ahead log into the main file, the only one copied next;
    // otherwise the copy could lack the row for "c".
    must(must(open_tuned(other / "fenery/.registry")).execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::filesystem::copy_file(other / "fenery/.registry", home / "fenery/.registry.new");
    // These logs belong to the database being replaced. Left in place, SQLite could take them for
    // the new file's own.
    for (const char* log : {"-wal", "-shm"}) {
      std::ignore = os::remove_file_if_present(home / fmt::format("fenery/.registry{}", log));
    }
    std::filesystem::rename(home / "fenery/.registry.new", home / "fenery/.registry");
    // Only the old file has "b" and only the new one has "c", so the pair tells which file is
    // being read.
    EXPECT_EQ(resolve_address(home, "b"_id), std::nullopt);
    EXPECT_EQ(resolve_address(home, "c"_id), "127.0.0.1:4");

    // A row whose listener has gone is swept as a reading sweeps it, and one whose process has
    // gone while its endpoint says online stays, unresolved.
    home.make_perch("d", {});
    must(register_address(home, "d"_id, "127.0.0.1:5", dead_pid()));
    must(register_address(home, "c"_id, "127.0.0.1:4", dead_pid()));
    EXPECT_EQ(resolve_address(home, "d"_id), std::nullopt);
    EXPECT_EQ(resolve_address(home, "c"_id), std::nullopt);
    EXPECT_EQ(lookup_address(home, "d"_id), std::nullopt);
    EXPECT_EQ(lookup_address(home, "c"_id), "127.0.0.1:4");
  });
  EXPECT_EQ(run.status, 0) << run;
}

TEST(AddressRegistry, IsCreatedByManyProcessesAtOnce) {
  const TestHome home;
  // Each process registers an id of its own, so all eight rows must be there afterwards; a process
  // that made the file over another's would lose some.
  const auto id = [](int n) { return must(EndpointId::parse(fmt::format("e{}", n))); };
  os::testing::run_in_processes(8, [&](int n) { must(register_address(home, id(n), "x")); });
  for (int n = 0; n < 8; ++n) EXPECT_EQ(lookup_address(home, id(n)), "x");
}

// A registry of many rows, its log folded in, cut short.
std::string truncated_registry(const TestHome& home) {
  // Enough rows to spread over many pages. The first half keeps a valid header, so SQLite knows
  // the file as a database and then finds pages missing, unlike the garbled case, which has no
  // header at all.
  for (int n = 0; n < 300; ++n) {
    must(register_address(home, must(EndpointId::parse(fmt::format("e{}", n))), "127.0.0.1:1"));
  }
  must(must(open_tuned(home / "fenery/.registry")).execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string whole = home.dir.read("fenery/.registry");
  return whole.substr(0, whole.size() / 2);
}

TEST(AddressRegistry, ADamagedFileIsSetAsideNamedAndMadeAnew) {
  for (const bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "truncated" : "garbled");
    const TestHome home;
    const std::string damaged = truncated ? truncated_registry(home) : std::string(4096, 'x');
    home.dir.write("fenery/.registry", damaged);
    // A log left from filling the registry must not sit beside the bytes just written.
    std::ignore = os::remove_file_if_present(home / "fenery/.registry-wal");
    // Any number of processes at once: one sets it aside, and none sets aside another's new file.
    const auto run = os::testing::run_forked([&] {
      os::testing::run_in_processes(4, [&](int n) {
        must(register_address(home, must(EndpointId::parse(fmt::format("a{}", n))), "x"));
      });
    });
    ASSERT_EQ(run.status, 0) << run;
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(lookup_address(home, must(EndpointId::parse(fmt::format("a{}", n)))), "x");
    }
    const auto entries = must(os::list_directory(home / "fenery"));
    std::vector<std::string> aside;
    for (const auto& entry : entries) {
      if (entry.name.starts_with(".registry.damaged-")) aside.push_back(entry.name);
    }
    // A process that opened the damaged file may have made its logs, which go aside with it.
    std::erase_if(aside, [](const std::string& name) {
      return name.ends_with("-wal") || name.ends_with("-shm");
    });
    ASSERT_THAT(aside, ::testing::Each(MatchesRegex(R"(\.registry\.damaged-[0-9]+)")));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(home.dir.read(Path("fenery") / aside[0]), damaged);
    const Path kept = home / "fenery" / aside[0];
    // The pattern has to match the whole error output, so the four processes together report the
    // damage exactly once.
    EXPECT_THAT(
        run.err,
        MatchesRegex(fmt::format(
            "STORE_SET_ASIDE: {} was damaged \\(.*: {}\\); it is set aside as {} "
            "and made anew\n",
            home / "fenery/.registry",
            truncated ? "database disk image is malformed" : "file is not a database", kept)));
  }
}

TEST(Tuning, TakesOnlyAPositiveTimeoutFromTheEnvironment) {
  const TestHome home;
  // A plus sign is accepted, zero and a leading space fall back to 5000, and a number too large is
  // held to INT32_MAX.
  for (const auto& [value, ms] : std::vector<std::pair<std::string, int>>{
           {"+250", 250}, {"0", 5000}, {" 250", 5000}, {"18446744073709551615", INT32_MAX}}) {
    const os::testing::ScopedEnv env("KIV_REGISTRY_BUSY_TIMEOUT_MS", value);
    EXPECT_EQ(lock_patience().count(), ms) << value;
  }
  const os::testing::ScopedEnv env("KIV_REGISTRY_BUSY_TIMEOUT_MS", "250");
  auto holder = must(open_tuned(home / "db"));
  // Takes the write lock at once, so the second connection's CREATE TABLE must wait out the 250ms
  // and fail.
  must(holder.execute("BEGIN IMMEDIATE"));
  const auto waited = must(open_tuned(home / "db")).execute("CREATE TABLE t (n)");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text,
            fmt::format("another process has held the lock of {} for 250ms", home / "db"));
}

TEST(Tuning, ALockThatTheBoundLeavesNoTimeForNamesTheWaitThatTookIt) {
  const TestHome home;
  const os::testing::ScopedEnv env("KIV_REGISTRY_BUSY_TIMEOUT_MS", "2000");
  auto holder = must(open_tuned(home / "db"));
  must(holder.execute("BEGIN IMMEDIATE"));
  const os::FileLock held = must(os::FileLock::acquire(home / "file.lock"));

  // Shorter than the 2000ms a lock may otherwise take, and started only after both locks are held.
  const os::WaitBound bound(std::chrono::milliseconds(300));
  const auto on_db = must(open_tuned(home / "db")).execute("CREATE TABLE t (n)");
  ASSERT_FALSE(on_db);
  EXPECT_THAT(on_db.error().text, MatchesRegex(".*/db for (200|300)ms"));
  // The first wait has used up the bound, so this one fails with the database's text and does not
  // name file.lock.
  const auto on_file = lock_patiently(home / "file.lock");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().text, on_db.error().text);
}

TEST(RosterWait, TracesOnlyWithinTheScopeAndItsThread) {
  const TestHome home;
  must(register_address(home, "a"_id, "127.0.0.1:1"));
  const auto run = os::testing::run_forked([&] {
    {
      const RosterTraceScope scope(true);
      lookup_address(home, "a"_id);
      must(os::Thread::start("other", [&] { lookup_address(home, "untraced"_id); })).join();
      // Never finished, so its end is traced as "unwound". Declared after the scope, it is
      // destroyed before it, while tracing is still on.
      const RosterWait abandoned("last", "none");
    }
    lookup_address(home, "untraced"_id);
  });
  EXPECT_THAT(run.err, HasSubstr(R"(endpoint="a" producer=opening_registry)"));
  EXPECT_THAT(run.err, HasSubstr("outcome=wal_ready attempts=1 sleep_ms=0"));
  EXPECT_THAT(run.err, HasSubstr(R"(outcome=Ok("127.0.0.1:1") producer=query_returned)"));
  // One id serves both the look-up on the other thread and the one after the scope, so this covers
  // both.
  EXPECT_THAT(run.err, Not(HasSubstr("untraced")));
  EXPECT_THAT(run.err,
              MatchesRegex(".*\nROSTER_WAIT pid=[0-9]+ thread=[0-9]+ stage=last elapsed_ms=[0-9]+ "
                           "budget=none outcome=unwound producer=completion_not_observed\n"));
}

}  // namespace
}  // namespace kiv::home
