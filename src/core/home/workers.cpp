/*
 * Numbers the new workers of a parent and deletes its finished ones. Both work in the parent's
 * nested directory: mint_worker_id() keeps the last number in a counter file there, and
 * reap_workers() reads each child's record and lets is_finished() decide. Reaping leaves the
 * counter alone.
 */
#include "core/home/workers.h"

#include <algorithm>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/spool.h"

namespace kiv::home {
namespace {

constexpr std::uint64_t orphan_grace_secs = 60;
constexpr std::uint64_t least_ttl_secs = 3600;

std::optional<std::uint64_t> age_secs(const InfoJson& worker, const os::Clock& clock) {
  const auto started = text::parse_unsigned(worker.started);
  if (!started) return std::nullopt;
  // A start in the future gives age 0 instead of an unsigned wrap: at 100 with a start of 105, it
  // is 105 - 105.
  return std::max(clock.now_secs(), *started) - *started;
}

bool is_finished(const Perch& worker, const InfoJson& info, const ReapOptions& options,
                 const os::Clock& clock) {
  const auto age = age_secs(info, clock);
  // Comes first, so that a worker past its limit goes even while it listens or holds mail.
  if (options.ttl_secs != 0 && age && *age > options.ttl_secs) return true;
  // An orphan with no readable start goes at once; a dated one stays at 59 s and goes at 60.
  if (!options.parent_alive) return !age || *age >= orphan_grace_secs;
  if (os::exists(worker.ready_file())) return false;
  // A spool that is busy or unreadable may well hold mail.
  const auto pending = pending_count(worker, clock);
  return pending && *pending == 0;
}

}  // namespace

Result<PerchName> mint_worker_id(const Home& home, const PerchName& parent) {
  const Path nested = home.nested_dir(parent);
  // Held from the read to the write, so two processes cannot see the same last number. It also
  // creates the directory for a parent's first worker.
  const auto lock = KIV_TRY(os::FileLock::acquire(nested / ".wseq.lock", {.create_parents = true}));
  const Path counter = nested / ".wseq";
  // A missing counter or one that is no number counts as 0, and numbering starts at 1.
  const std::uint64_t last =
      text::parse_unsigned(text::trim(os::read_file(counter).value_or(""))).value_or(0);
  const std::uint64_t next = last == UINT64_MAX ? last : last + 1;
  KIV_TRY(os::atomic_write(counter, std::to_string(next), {.durable = true}));
  return PerchName::parse(fmt::format("{}-w{}", parent, next));
}

std::vector<PerchName> reap_workers(const Home& home, const PerchName& parent,
                                    const ReapOptions& options, const os::Clock& clock) {
  std::vector<PerchName> removed;
  const auto children = os::list_directory(home.nested_dir(parent));
  if (!children) return removed;
  for (const auto& child : *children) {
    const Perch worker = Perch::listed(child.path);
    const auto info = read_info(worker);
    // Children of another type, or without a readable record, are left alone whatever their age.
    if (!info || info->type != protocol::EndpointType::Kind::worker) continue;
    if (is_finished(worker, *info, options, clock) && os::remove_tree(child.path)) {
      removed.push_back(info->id);
    }
  }
  return removed;
}

std::uint64_t clamp_reap_ttl(std::uint64_t ttl_secs) {
  return ttl_secs == 0 ? 0 : std::max(ttl_secs, least_ttl_secs);
}

}  // namespace kiv::home
