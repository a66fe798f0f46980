/*
 * Gives file locks and database locks of the home the same patience and the same notice after
 * three seconds. lock_patiently() does its own waiting in steps, while tune_connection() hands the
 * limits to the database and logs how the switch to the write-ahead log goes. Both read the notice
 * from one process-wide pointer.
 */
#include "core/home/tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/os/wait_bound.h"
#include "base/text/quote.h"
#include "base/text/timefmt.h"
#include "core/home/roster_wait.h"

namespace kiv::home {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds notice_after{3};
// Atomic, so that one thread may set it while another waits. Null means that the wait stays
// silent.
std::atomic<LockWaitNotice> lock_wait_notice{nullptr};

constexpr milliseconds default_lock_patience{5000};

}  // namespace

milliseconds lock_patience() {
  const auto ms = os::env_unsigned("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  // A 0 counts as unset and gives the default, not a wait of no length.
  if (!ms || *ms == 0) return default_lock_patience;
  // SQLite takes its busy timeout as an int of milliseconds, so 3000000000 is cut to 2147483647.
  return milliseconds(std::min<std::uint64_t>(*ms, INT_MAX));
}

void set_lock_wait_notice(LockWaitNotice notice) { lock_wait_notice = notice; }

void print_lock_wait(const std::string& file) {
  os::eprintln("waiting for {}, whose lock another process holds", file);
}

Result<os::FileLock> lock_patiently(const Path& file, os::LockOptions options) {
  os::LockOptions at_once = options;
  // The first try does not wait, so a free lock costs no look at the setting or the bound. The
  // deadline in the caller's options is replaced for each try.
  at_once.deadline = os::now();
  auto lock = os::FileLock::acquire(file, at_once);
  if (lock || lock.error().kind != ErrorKind::timed_out) return lock;

  // A wait: the thread's bound may end it sooner.
  const auto began = std::chrono::steady_clock::now();
  milliseconds patience = lock_patience();
  const auto bound = os::WaitBound::waiting();
  // With a bound one second away and a patience of 5000 ms, patience drops to 1000 ms and the wait
  // ends before any notice.
  const bool cut_short = bound && bound->at() < began + patience;
  if (cut_short) patience = std::chrono::duration_cast<milliseconds>(bound->at() - began);
  // Both deadlines count from began: with 5000 ms the first wait ends at 3 s, and the second has
  // the remaining 2 s, not another 5.
  options.deadline = os::Deadline(began + std::min<milliseconds>(notice_after, patience));
  lock = os::FileLock::acquire(file, options);
  if (!lock && lock.error().kind == ErrorKind::timed_out && patience > notice_after) {
    // Read once into a local, so the pointer that is tested is the one that is called.
    if (const LockWaitNotice notice = lock_wait_notice) notice(file.string());
    options.deadline = os::Deadline(began + patience);
    lock = os::FileLock::acquire(file, options);
  }
  // Noted whether or not the lock was had, since the time is spent either way.
  os::WaitBound::note(file.string(), std::chrono::steady_clock::now() - began);
  if (lock || lock.error().kind != ErrorKind::timed_out) return lock;
  // Rounds down to tenths of a second: 1234 ms is named as 1200 ms.
  const auto wait = os::WaitBound::to_name({file.string(), patience / 100 * 100}, cut_short);
  return fail(ErrorKind::timed_out, "{}", wait.text());
}

Result<> tune_connection(sqlite::Database& database) {
  sqlite::Tuning tuning{.busy_timeout = lock_patience(), .long_wait = notice_after};
  // Read at the wait, as a connection that is held open was tuned before a notice was set.
  tuning.on_long_wait = [file = database.file()] {
    if (const LockWaitNotice notice = lock_wait_notice) notice(file);
  };

  RosterWait wait("sqlite.tune", "busy_handler_per_statement_plus_wal_iterations");
  wait.progress("busy_budget_ms={} wal_attempt_budget={} producer=setting_busy_handler",
                tuning.busy_timeout.count(), tuning.wal_attempts);
  // Counts the attempt under way, so an error on the very first one is logged as attempts=1.
  sqlite::WalProgress current{.attempts = 1};
  const auto started = std::chrono::steady_clock::now();
  // A copy for this call, set to null once used, so the notice comes at most once however many
  // busy rounds follow.
  LockWaitNotice notice = lock_wait_notice;
  tuning.on_busy = [&](const sqlite::WalProgress& busy, milliseconds next_sleep) {
    if (notice && std::chrono::steady_clock::now() - started >= notice_after) {
      notice(database.file());
      notice = nullptr;
    }
    wait.progress("outcome=busy attempts={} sleep_ms={} next_sleep_ms={} producer=pragma_returned",
                  busy.attempts, busy.slept.count(), next_sleep.count());
    // Moves on to the attempt after the sleep: 2 attempts with 30 ms slept and a next sleep of 20
    // ms become 3 and 50 ms.
    current = {.attempts = busy.attempts + 1, .slept = busy.slept + next_sleep};
  };

  const auto wal = database.tune(tuning);
  if (!wal) {
    wait.finish("outcome=error attempts={} sleep_ms={} error={}", current.attempts,
                current.slept.count(), text::quote(wal.error().text));
    return fail(wal.error());
  }
  // A log that is not ready is no failure: the connection goes on without it.
  wait.finish("outcome={} attempts={} sleep_ms={} producer={}",
              wal->ready ? "wal_ready" : "wal_retry_exhausted_rollback_allowed", wal->attempts,
              wal->slept.count(), wal->ready ? "pragma_returned" : "pragma_busy");
  return database.keep_log();
}

Result<sqlite::Database> open_tuned(const Path& file) {
  auto database = KIV_TRY(sqlite::Database::open(file));
  KIV_TRY(tune_connection(database));
  return database;
}

}  // namespace kiv::home
