/*
 * Keeps a perch's sessions as one JSON object per line, and rewrites the whole file to add one.
 * append loads, numbers, extends, trims and saves under a file lock, while the readers only load,
 * without the lock. Lines that do not parse are skipped on loading, so the next append that saves
 * also drops them from the file.
 */
#include "core/home/sessions_log.h"

#include <algorithm>
#include <utility>

#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/text/split.h"

namespace kiv::home {

const json::Names<SessionTrigger>& shape_of(json::For<SessionTrigger>) {
  static const json::Names<SessionTrigger> names{
      {SessionTrigger::boot, "boot"},
      {SessionTrigger::clear, "clear"},
      {SessionTrigger::compact, "compact"},
  };
  return names;
}

const json::Shape<SessionEntry>& shape_of(json::For<SessionEntry>) {
  static const json::Shape<SessionEntry> shape{
      json::required("ts", &SessionEntry::ts),
      json::required("session_id", &SessionEntry::session_id),
      json::required("trigger", &SessionEntry::trigger),
      json::optional("cwd", &SessionEntry::cwd),
      json::optional("ordinal", &SessionEntry::ordinal),
      json::optional("adapter", &SessionEntry::adapter),
  };
  return shape;
}

namespace sessions_log {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<SessionEntry>;

constexpr std::size_t max_entries = 64;

Path log_file(const Perch& perch) { return perch.dir() / "sessions.log"; }

Result<Entries> load(const Perch& perch) {
  // An absent file is an empty log, but another read error is passed on, so that append does not
  // replace a log it could not read.
  const std::string content = KIV_TRY(os::read_file_if_present(log_file(perch))).value_or("");
  Entries entries;
  for (const std::string_view line : text::lines(content)) {
    if (auto entry = json::read<SessionEntry>(line)) entries.push_back(*std::move(entry));
  }
  return entries;
}

Result<> save(const Perch& perch, const Entries& entries) {
  std::string content;
  for (const SessionEntry& entry : entries) content += json::write(entry) + '\n';
  return os::atomic_write(log_file(perch), content);
}

// Fills only the gaps: entries with the ordinals 7 and none become 7 and 1.
Entries numbered(Entries entries) {
  for (std::size_t position = 0; position < entries.size(); ++position) {
    if (!entries[position].ordinal) entries[position].ordinal = position;
  }
  return entries;
}

Entries newest(Entries entries, std::size_t count) {
  // Limiting the count keeps the iterator below within the vector: asking for 5 of 2 entries keeps
  // both, and asking for 0 erases all.
  const auto kept = static_cast<std::ptrdiff_t>(std::min(count, entries.size()));
  entries.erase(entries.begin(), entries.end() - kept);
  return entries;
}

}  // namespace

Result<bool> append(const Perch& perch, SessionEntry entry) {
  // Taken before the load and held until the return. Otherwise two processes could load the same
  // entries, and the later save would lose the other's entry.
  const auto lock = KIV_TRY(os::FileLock::acquire(perch.dir() / ".sessions.lock",
                                                  {.deadline = 30s, .create_parents = true}));
  Entries entries = numbered(KIV_TRY(load(perch)));
  // Only the newest entry is compared, so the ids a, b, a make three entries.
  if (!entries.empty() && entries.back().session_id == entry.session_id) return false;
  // Replaces whatever ordinal the caller set. It counts on from the last entry rather than from
  // the size, so numbers keep rising after old entries are trimmed: 64 entries that end at 69 are
  // followed by 70.
  entry.ordinal = entries.empty() ? 0 : *entries.back().ordinal + 1;
  entries.push_back(std::move(entry));
  KIV_TRY(save(perch, newest(std::move(entries), max_entries)));
  return true;
}

Entries read_all(const Perch& perch) { return load(perch).value_or(Entries{}); }

Entries last_k(const Perch& perch, std::size_t k) { return newest(read_all(perch), k); }

Entries last_k_with_ordinals(const Perch& perch, std::size_t k) {
  // Numbered before the cut, so that a position counts from the start of the loaded log and not of
  // the part returned.
  return newest(numbered(read_all(perch)), k);
}

}  // namespace sessions_log
}  // namespace kiv::home
