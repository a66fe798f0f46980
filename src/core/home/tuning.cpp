#include "core/home/tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/text/quote.h"
#include "core/home/roster_wait.h"

namespace kiv::home {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds notice_after{3};
std::atomic<LockWaitNotice> lock_wait_notice{nullptr};

std::optional<milliseconds> chosen_busy_timeout() {
  const auto ms = os::env_unsigned("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  if (!ms || *ms == 0) return std::nullopt;
  return milliseconds(std::min<std::uint64_t>(*ms, INT_MAX));
}

}  // namespace

void set_lock_wait_notice(LockWaitNotice notice) { lock_wait_notice = notice; }

void print_lock_wait(const std::string& file) {
  os::eprintln("waiting for {}, whose lock another process holds", file);
}

Result<> tune_connection(sqlite::Database& database) {
  sqlite::Tuning tuning;
  if (const auto timeout = chosen_busy_timeout()) tuning.busy_timeout = *timeout;

  RosterWait wait("sqlite.tune", "busy_handler_per_statement_plus_wal_iterations");
  wait.progress("busy_budget_ms={} wal_attempt_budget={} producer=setting_busy_handler",
                tuning.busy_timeout.count(), tuning.wal_attempts);
  sqlite::WalProgress current{.attempts = 1};
  const auto started = std::chrono::steady_clock::now();
  LockWaitNotice notice = lock_wait_notice;
  tuning.on_busy = [&](const sqlite::WalProgress& busy, milliseconds next_sleep) {
    if (notice && std::chrono::steady_clock::now() - started >= notice_after) {
      notice(database.file());
      notice = nullptr;
    }
    wait.progress("outcome=busy attempts={} sleep_ms={} next_sleep_ms={} producer=pragma_returned",
                  busy.attempts, busy.slept.count(), next_sleep.count());
    current = {.attempts = busy.attempts + 1, .slept = busy.slept + next_sleep};
  };

  const auto wal = database.tune(tuning);
  if (!wal) {
    wait.finish("outcome=error attempts={} sleep_ms={} error={}", current.attempts,
                current.slept.count(), text::quote(wal.error().text));
    return fail(wal.error());
  }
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
