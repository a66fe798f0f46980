/*
 * Runs `listed_records` over a table of cases, each in a fresh home whose one perch is recorded as
 * online. The test's own process plays both the daemon and a running session, and a dead process
 * id plays a session that has ended.
 */
#include "app/endpoint/hosted_liveness.h"

#include <gmock/gmock.h>

#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "core/home/daemon_start.h"
#include "core/home/session_process.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/daemon_files.h"

namespace kiv::endpoint {
namespace {

using home::testing::TestHome;
using os::testing::must;

enum class Session { unrecorded, running, gone };

void record_session(const TestHome& home, Session session) {
  if (session == Session::unrecorded) return;
  const auto running = home::KnownProcess::of(os::own_pid()).value();
  // Borrows the live process's start time, so the two differ in the process id alone.
  const home::KnownProcess gone{home::testing::dead_pid(), running.started_at};
  must(home::write_session_process(home.perch("bob"),
                                   {.boot = os::boot_id().value(),
                                    .session = session == Session::running ? running : gone,
                                    .daemon = running}));
}

TEST(ListedRecords, AHostedSessionIsOnlineWhileItsProcessOrADaemonMayHaveIt) {
  using enum home::Control;
  // The first two rows have neither a process nor a daemon, and are not alive. In the next two,
  // either one alone is enough. The last two lack both and are still alive, because the broker
  // does not control them.
  const struct {
    home::Control control;
    Session session;
    bool daemon;
    bool alive;
  } cases[] = {
      {by_broker, Session::unrecorded, false, false},
      {by_broker, Session::gone, false, false},
      {by_broker, Session::running, false, true},
      {by_broker, Session::unrecorded, true, true},
      {not_by_broker, Session::unrecorded, false, true},
      {unclaimed, Session::gone, false, true},
  };
  for (const auto& c : cases) {
    const TestHome home;
    home.make_perch("bob", {.status = home::Status::online, .hosting = {.control = c.control}});
    record_session(home, c.session);
    // Declared outside the `if`, so that the lock is held until the checks at the end of the case
    // are done.
    std::optional<os::FileLock> daemon;
    if (c.daemon) {
      daemon = must(home::daemon_lock(home, os::Deadline::never()));
      home.dir.write(ipc::daemon_pid_path(home).filename().native(), fmt::to_string(os::own_pid()));
    }
    EXPECT_EQ(listed_records(home).at(0).entry.alive, c.alive)
        << static_cast<int>(c.control) << " " << static_cast<int>(c.session) << " " << c.daemon;
    // The correction is made in the listing only; the stored record must still say online, even
    // where `alive` came out false.
    EXPECT_EQ(home.info("bob").status, home::Status::online);
  }
}

}  // namespace
}  // namespace kiv::endpoint
