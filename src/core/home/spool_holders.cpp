#include "core/home/spool_holders.h"

#include <limits>
#include <mutex>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/wait_bound.h"
#include "core/home/lent_databases.h"
#include "core/home/session_process.h"
#include "core/home/spool.h"
#include "core/home/spool_schema.h"

namespace kiv::home {
namespace {

using sqlite::Database;
using Number = std::optional<std::int64_t>;

bool is_gone(std::int64_t pid, std::optional<std::int64_t> started_at) {
  if (pid <= 0 || pid > std::numeric_limits<os::Pid>::max()) return true;
  // Most often the holder is this process, which need not read itself to know that it lives.
  if (const Holder self = this_holder(); pid == self.pid && started_at == self.started_at) {
    return false;
  }
  const auto recorded = started_at ? std::optional<std::uint64_t>(*started_at) : std::nullopt;
  return os::process_identity(static_cast<os::Pid>(pid)).given_start(recorded) ==
         os::ProcessIdentity::State::gone;
}

// Whether the holder, which has ended, was the daemon of the endpoint's session, and that session
// may still run: the keys that it wrote last may then still be in its terminal, to be read.
bool outlived_by_its_session(const Perch& perch, std::int64_t pid,
                             std::optional<std::int64_t> started_at) {
  const auto record = read_session_process(perch);
  if (!record || !started_at || record->daemon.pid != pid ||
      record->daemon.started_at != static_cast<std::uint64_t>(*started_at)) {
    return false;
  }
  return record->boot == os::boot_id() &&
         os::process_identity(record->session.pid).given_start(record->session.started_at) !=
             os::ProcessIdentity::State::gone;
}

}  // namespace

Holder this_holder() {
  static std::mutex mutex;
  static Holder holder;
  const std::lock_guard lock(mutex);
  const os::Pid pid = os::own_pid();
  if (holder.pid != pid) {
    const auto started = os::process_started_at(pid);
    holder = {pid, started ? std::optional<std::int64_t>(static_cast<std::int64_t>(*started))
                           : std::nullopt};
  }
  return holder;
}

Result<> release_orphaned_claims(Database& spool, const Perch& perch) {
  const auto holders = KIV_TRY((spool.rows<std::int64_t, std::optional<std::int64_t>>(
      "SELECT DISTINCT held_pid, held_started_at FROM messages WHERE held_pid IS NOT NULL")));
  for (const auto& [pid, started_at] : holders) {
    if (!is_gone(pid, started_at)) continue;
    const bool outlived = outlived_by_its_session(perch, pid, started_at);
    // A message in doubt may have arrived, or not: it is offered again, for it may arrive twice
    // but never not at all, and its row keeps the mark. Whoever counts or claims here may be a
    // command with one verdict to print, so the row is the only word of it.
    KIV_TRY(spool.execute(
        fmt::format("UPDATE messages SET {}, {} WHERE held_pid = ?1 AND "
                    "held_started_at IS ?2{}",
                    released_columns, doubt_kept, outlived ? " AND in_doubt & 1 = 0" : ""),
        pid, started_at));
  }
  return {};
}

Result<std::size_t> settle_taken_after_holder(const Perch& perch, os::Pid holder,
                                              std::uint64_t started_at) {
  const auto started = static_cast<std::int64_t>(started_at);
  if (!is_gone(holder, started) || !os::exists(perch.spool_db())) return std::size_t{0};
  const os::WaitBound::Lifted unbounded;
  LentDatabase lent = KIV_TRY(lend_spool(perch));
  KIV_TRY(lent.write_lazily());  // As a settle.
  Database& spool = *lent;
  return spool.transaction([&]() -> Result<std::size_t> {
    // Marked with its row, ahead of keys that may never have gone: typed again, it may arrive
    // twice, where settled it could be lost.
    KIV_TRY(
        spool.execute(fmt::format("UPDATE messages SET {}, in_doubt = 2 WHERE held_pid = ?1 AND "
                                  "held_started_at IS ?2 AND in_doubt & 8",
                                  released_columns),
                      Number(holder), started));
    return spool.execute(
        "UPDATE messages SET held_pid = NULL, held_started_at = NULL, "
        "in_doubt = (in_doubt & 2) | 4 "
        "WHERE held_pid = ?1 AND held_started_at IS ?2 AND in_doubt & 1",
        Number(holder), started);
  });
}

}  // namespace kiv::home
