/*
 * Reads an endpoint's I/O log from a cursor on, keeps the I/O and boundary kinds and formats them
 * as JSON or as lines. The session poll wraps the plain one with a cursor file for each pair of
 * session and perch. A cursor is the sequence number up to which the log has been dealt with,
 * including rows that were filtered out.
 */
#include "service/harness/io_events.h"

#include <tuple>
#include <utility>

#include "base/json/json.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"
#include "core/protocol/event_kinds.h"

namespace kiv::harness {
namespace {

constexpr std::size_t preview_length = 120;

Path cursor_file(const Home& home, const SessionKey& session, const PerchName& id) {
  return home.session_dir(session) / "io-events" / (id.component() + ".cursor");
}

// A missing file and one without a number are both errors, which the session poll takes as a first
// visit. Trimming allows a final newline.
Result<std::uint64_t> read_cursor(const Path& file) {
  const std::string stored = KIV_TRY(os::read_file(file));
  return text::parse_unsigned(text::trim(stored));
}

// If it fails, the next poll shows the same events again.
void write_cursor(const Path& file, std::uint64_t cursor) {
  std::ignore = os::atomic_write(file, std::to_string(cursor), {.create_parents = true});
}

// Optional fields are left out when unset, and the two flags when false, so a reader must take
// their absence as an answer.
json::Value event_json(const mail::IoLogRow& row) {
  json::Object event{
      {"seq", row.seq}, {"at_ms", row.at_ms}, {"kind", row.kind}, {"payload", row.payload}};
  if (row.mid) event.set("mid", true);
  if (row.truncated) event.set("truncated", true);
  if (row.digest_seq) event.set("digest_seq", *row.digest_seq);
  if (row.msg_id) event.set("msg_id", *row.msg_id);
  if (row.peer) event.set("peer", *row.peer);
  return event;
}

}  // namespace

IoPoll poll_io_after(const Home& home, const PerchName& id, std::uint64_t after,
                     std::optional<std::uint64_t> limit) {
  mail::IoLogRead log = mail::iolog::read_after_at(home::Perch(home, id), after);
  // The cursor is taken before the filter, so it also passes rows of other kinds at the end of the
  // log.
  IoPoll poll{.cursor = log.last_seq, .events = std::move(log.rows)};
  std::erase_if(poll.events, [](const mail::IoLogRow& row) {
    return !protocol::is_io_kind(row.kind) && !protocol::is_boundary_kind(row.kind);
  });
  if (limit && poll.events.size() > *limit) {
    poll.events.resize(*limit);
    poll.more = true;
    // Continues after the last event returned, so those held back come next. With events 1, 3 and
    // 4 and a limit of 2 the cursor is 3; with a limit of 0 it stays at `after`.
    poll.cursor = poll.events.empty() ? after : poll.events.back().seq;
  }
  return poll;
}

IoPoll poll_io_for_session(const Home& home, const PerchName& id, const SessionKey& session,
                           std::optional<std::uint64_t> limit) {
  const Path file = cursor_file(home, session, id);
  const auto stored = read_cursor(file);
  // No row lies after the highest number, so without a stored cursor the poll gives no events but
  // still gets the log's last number.
  IoPoll poll = poll_io_after(home, id, stored.value_or(UINT64_MAX), limit);
  poll.seeded = !stored;
  // Saves a write when nothing moved; a first poll writes in any case, or the next one would seed
  // again.
  if (!stored || poll.cursor != *stored) write_cursor(file, poll.cursor);
  return poll;
}

json::Value to_json(const IoPoll& poll) {
  json::Array events;
  for (const mail::IoLogRow& row : poll.events) events.push_back(event_json(row));
  return json::Object{{"cursor", poll.cursor},
                      {"seeded", poll.seeded},
                      {"more", poll.more},
                      {"events", std::move(events)}};
}

std::string to_lines(const IoPoll& poll) {
  std::string lines;
  for (const mail::IoLogRow& row : poll.events) {
    // The preview is the payload's first line, cut by characters and not by bytes, so a multibyte
    // character stays whole. `(truncated)` speaks of the logged row, not of this cut.
    lines += fmt::format("{} {}{}{} {}\n", row.seq, row.kind, row.peer ? " peer=" + *row.peer : "",
                         row.truncated ? " (truncated)" : "",
                         text::first_scalars(text::first_line(row.payload), preview_length));
  }
  if (poll.more) lines += "… more rows remain past --limit; poll again to continue\n";
  return lines;
}

}  // namespace kiv::harness
